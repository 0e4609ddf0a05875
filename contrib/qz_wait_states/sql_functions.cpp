/*-------------------------------------------------------------------------
 *
 * sql_functions.cpp
 *		SQL-callable functions reading and resetting the statistics.
 *
 * contrib/qz_wait_states/sql_functions.cpp
 *
 *-------------------------------------------------------------------------
 */
#include "qz_wait_states.h"

extern "C"
{
#include "access/htup_details.h"
#include "catalog/pg_authid.h"
#include "fmgr.h"
#include "funcapi.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"
#include "utils/tuplestore.h"

PG_FUNCTION_INFO_V1(qz_wait_states_backend_data);
PG_FUNCTION_INFO_V1(qz_wait_states_data);
PG_FUNCTION_INFO_V1(qz_wait_states_data_percentiles);
PG_FUNCTION_INFO_V1(qz_wait_states_histogram);
PG_FUNCTION_INFO_V1(qz_wait_states_reset);
PG_FUNCTION_INFO_V1(qz_wait_states_info);
}

/* Number of output columns of qz_wait_states_data() */
#define QZWS_DATA_COLS	10

/* ... and of qz_wait_states_data_percentiles(), which adds three */
#define QZWS_PERCENTILE_COLS	(QZWS_DATA_COLS + 3)

/* Number of output columns of qz_wait_states_histogram() */
#define QZWS_HISTOGRAM_COLS	8

/* Number of output columns of qz_wait_states_info() */
#define QZWS_INFO_COLS	5

/*
 * Fill values/nulls from an entry, from the column of queryid on; the text
 * columns are NULL where the server has no name for the event.
 */
static void
entry_to_values(const WaitStateEntry *entry, Datum *values, bool *nulls)
{
	const char *type = pgstat_get_wait_event_type(entry->key.wait_event_info);
	const char *name = pgstat_get_wait_event(entry->key.wait_event_info);
	int			i = 0;

	values[i++] = Int64GetDatum(entry->key.queryid);
	if (type)
		values[i++] = PointerGetDatum(cstring_to_text(type));
	else
		nulls[i++] = true;
	if (name)
		values[i++] = PointerGetDatum(cstring_to_text(name));
	else
		nulls[i++] = true;
	values[i++] = Int64GetDatum(entry->calls);
	values[i++] = Float8GetDatum(entry->total_time);
	values[i++] = Float8GetDatum(entry->min_time);
	values[i++] = Float8GetDatum(entry->max_time);
	values[i++] = TimestampTzGetDatum(entry->first_seen);
	values[i++] = TimestampTzGetDatum(entry->max_time_at);
}

/*
 * The calling process's waits not yet flushed into the shared table.
 */
Datum
qz_wait_states_backend_data(PG_FUNCTION_ARGS)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	HASH_SEQ_STATUS hash_seq;
	WaitStateEntry *entry;

	InitMaterializedSRF(fcinfo, 0);

	if (backend_hash == NULL)
		return (Datum) 0;

	hash_seq_init(&hash_seq, backend_hash);
	while ((entry = (WaitStateEntry *) hash_seq_search(&hash_seq)) != NULL)
	{
		Datum		values[QZWS_DATA_COLS - 1];
		bool		nulls[QZWS_DATA_COLS - 1] = {false};

		if (entry->calls == 0)
			continue;

		entry_to_values(entry, values, nulls);
		tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
	}

	return (Datum) 0;
}

/*
 * Copy the shared entries that hold waits, histograms included, into
 * memory of the caller's, under the lock: the copy is as consistent as the
 * table under the lock, and flushes need not wait while rows are built and
 * names looked up (a custom event's name under a lock of the server's own).
 * Returns the number of entries, each entry_size() bytes.
 */
static int64
copy_shared_entries(char **entries)
{
	HASH_SEQ_STATUS hash_seq;
	WaitStateEntry *entry;
	Size		size = entry_size();
	int64		n = 0;

	LWLockAcquire(qzws_shared->lock, LW_SHARED);

	*entries = (char *)
		MemoryContextAllocHuge(CurrentMemoryContext,
							   Max(hash_get_num_entries(qzws_hash), 1) * size);
	hash_seq_init(&hash_seq, qzws_hash);
	while ((entry = (WaitStateEntry *) hash_seq_search(&hash_seq)) != NULL)
	{
		if (entry->calls != 0)
			memcpy(*entries + n++ * size, entry, size);
	}

	LWLockRelease(qzws_shared->lock);

	return n;
}

/*
 * The rows of qz_wait_states_data(), and with percentiles those of
 * qz_wait_states_data_percentiles(): estimates from the histogram, NULL
 * where there is none.
 *
 * Like pg_stat_activity and pg_stat_statements, it shows which queries ran
 * only to roles with the privileges of pg_read_all_stats: for others the
 * query id is NULL, and the wait-event totals stay complete.
 */
static void
shared_data_rows(FunctionCallInfo fcinfo, bool percentiles)
{
	static const double fractions[] = {0.50, 0.95, 0.99};
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	char	   *entries;
	Size		size = entry_size();
	int64		n;
	bool		is_allowed_role;

	InitMaterializedSRF(fcinfo, 0);

	if (qzws_hash == NULL)
		return;

	n = copy_shared_entries(&entries);

	is_allowed_role = has_privs_of_role(GetUserId(), ROLE_PG_READ_ALL_STATS);

	for (int64 i = 0; i < n; i++)
	{
		const WaitStateEntry *entry = (const WaitStateEntry *) (entries + i * size);
		Datum		values[QZWS_PERCENTILE_COLS];
		bool		nulls[QZWS_PERCENTILE_COLS] = {false};

		values[0] = PointerGetDatum(cstring_to_text(
			GetBackendTypeDesc((BackendType) entry->key.backend_type)));
		entry_to_values(entry, values + 1, nulls + 1);
		if (!is_allowed_role)
			nulls[1] = true;
		if (percentiles)
		{
			for (int p = 0; p < 3; p++)
			{
				double		v;

				if (qzws_track_histogram &&
					hist_percentile(entry, entry_histogram(entry), fractions[p], &v))
					values[QZWS_DATA_COLS + p] = Float8GetDatum(v);
				else
					nulls[QZWS_DATA_COLS + p] = true;
			}
		}
		tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
	}
	pfree(entries);
}

/*
 * The wait states of all processes, as flushed so far.
 */
Datum
qz_wait_states_data(PG_FUNCTION_ARGS)
{
	shared_data_rows(fcinfo, false);
	return (Datum) 0;
}

/*
 * The same, with estimates of the median and the 95th and 99th percentile
 * of each wait state's durations: what the qz_wait_states view shows.
 */
Datum
qz_wait_states_data_percentiles(PG_FUNCTION_ARGS)
{
	shared_data_rows(fcinfo, true);
	return (Datum) 0;
}

/*
 * One row per non-empty bucket of every wait state's histogram, with the
 * count of the waits up to and including that bucket; waits that no bucket
 * knows (loaded without a histogram) come last, in a row without bounds.
 * Nothing while histograms are not tracked.  Privileges as for
 * qz_wait_states_data().
 */
Datum
qz_wait_states_histogram(PG_FUNCTION_ARGS)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	char	   *entries;
	Size		size = entry_size();
	int64		n;
	bool		is_allowed_role;

	InitMaterializedSRF(fcinfo, 0);

	if (qzws_hash == NULL || !qzws_track_histogram)
		return (Datum) 0;

	n = copy_shared_entries(&entries);

	is_allowed_role = has_privs_of_role(GetUserId(), ROLE_PG_READ_ALL_STATS);

	for (int64 i = 0; i < n; i++)
	{
		const WaitStateEntry *entry = (const WaitStateEntry *) (entries + i * size);
		const WaitStateHistogram *hist = entry_histogram(entry);
		Datum		values[QZWS_HISTOGRAM_COLS];
		bool		nulls[QZWS_HISTOGRAM_COLS] = {false};
		Datum		key_values[QZWS_DATA_COLS];
		bool		key_nulls[QZWS_DATA_COLS] = {false};
		int64		cumulative = 0;

		/* the key's four columns, as qz_wait_states_data() shows them */
		key_values[0] = PointerGetDatum(cstring_to_text(
			GetBackendTypeDesc((BackendType) entry->key.backend_type)));
		entry_to_values(entry, key_values + 1, key_nulls + 1);
		if (!is_allowed_role)
			key_nulls[1] = true;
		memcpy(values, key_values, 4 * sizeof(Datum));
		memcpy(nulls, key_nulls, 4 * sizeof(bool));

		for (int b = 0; b <= QZWS_HIST_BUCKETS; b++)
		{
			if (hist->counts[b] == 0)
				continue;
			cumulative += (int64) hist->counts[b];
			nulls[4] = nulls[5] = (b == QZWS_HIST_UNBUCKETED);
			if (b < QZWS_HIST_UNBUCKETED)
			{
				values[4] = Float8GetDatum(hist_lower_ms(b));
				values[5] = Float8GetDatum(hist_upper_ms(b));
			}
			/* the last bucket has no upper bound */
			nulls[5] = nulls[5] || b == QZWS_HIST_BUCKETS - 1;
			values[6] = Int64GetDatum((int64) hist->counts[b]);
			values[7] = Int64GetDatum(cumulative);
			tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
		}
	}
	pfree(entries);

	return (Datum) 0;
}

/*
 * Empty the shared table.  Records still pending in processes arrive with
 * their next flush.
 */
Datum
qz_wait_states_reset(PG_FUNCTION_ARGS)
{
	HASH_SEQ_STATUS hash_seq;
	WaitStateEntry *entry;

	if (qzws_shared == NULL)
		PG_RETURN_VOID();

	LWLockAcquire(qzws_shared->lock, LW_EXCLUSIVE);

	hash_seq_init(&hash_seq, qzws_hash);
	while ((entry = (WaitStateEntry *) hash_seq_search(&hash_seq)) != NULL)
		hash_search(qzws_hash, &entry->key, HASH_REMOVE, NULL);
	qzws_shared->dealloc = 0;
	qzws_shared->dropped = 0;
	qzws_shared->stats_reset = GetCurrentTimestamp();

	LWLockRelease(qzws_shared->lock);

	PG_RETURN_VOID();
}

/*
 * Eviction passes since the last reset, when that was (both NULL with the
 * module not preloaded), whether this process times its waits (false also
 * on a server without the wait-event hooks), the waits dropped since the
 * reset because the lock stayed busy (NULL as the first two), and the
 * clock that times them.  Only as many columns are
 * filled as the declared row type has, so that a definition from before a
 * column was added keeps working.
 */
Datum
qz_wait_states_info(PG_FUNCTION_ARGS)
{
	TupleDesc	tupdesc;
	Datum		values[QZWS_INFO_COLS] = {0};
	bool		nulls[QZWS_INFO_COLS] = {true, true, false, true, false};

	if (get_call_result_type(fcinfo, NULL, &tupdesc) != TYPEFUNC_COMPOSITE)
		elog(ERROR, "return type must be a row type");
	if (tupdesc->natts > QZWS_INFO_COLS)
		elog(ERROR, "incorrect number of output arguments");

	if (qzws_shared != NULL)
	{
		LWLockAcquire(qzws_shared->lock, LW_SHARED);
		values[0] = Int64GetDatum(qzws_shared->dealloc);
		values[1] = TimestampTzGetDatum(qzws_shared->stats_reset);
		values[3] = Int64GetDatum(qzws_shared->dropped);
		LWLockRelease(qzws_shared->lock);
		nulls[0] = nulls[1] = nulls[3] = false;
	}
	values[2] = BoolGetDatum(qzws_timing_active);
	values[4] = PointerGetDatum(cstring_to_text(qzws_timer_name()));

	PG_RETURN_DATUM(HeapTupleGetDatum(heap_form_tuple(tupdesc, values, nulls)));
}
