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
#include "utils/backend_status.h"
#include "utils/builtins.h"
#include "utils/injection_point.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"
#include "utils/tuplestore.h"

PG_FUNCTION_INFO_V1(qz_wait_states_backend_data);
PG_FUNCTION_INFO_V1(qz_wait_states_data);
PG_FUNCTION_INFO_V1(qz_wait_states_data_percentiles);
PG_FUNCTION_INFO_V1(qz_wait_states_histogram);
PG_FUNCTION_INFO_V1(qz_wait_states_reset);
PG_FUNCTION_INFO_V1(qz_wait_states_info);
PG_FUNCTION_INFO_V1(qz_wait_states_live);
}

/*
 * Number of output columns of qz_wait_states_data() before the database and
 * the role, which come last, as in every reader: a definition from before
 * they were added has fewer columns, and the rows are made with as many as
 * it declares.
 */
#define QZWS_DATA_COLS	10

/* ... and of qz_wait_states_data_percentiles(), which adds three */
#define QZWS_PERCENTILE_COLS	(QZWS_DATA_COLS + 3)

/* Number of output columns of qz_wait_states_histogram(), likewise */
#define QZWS_HISTOGRAM_COLS	8

/* Number of output columns of qz_wait_states_info() */
#define QZWS_INFO_COLS	8

/*
 * The two text columns of a wait event, its class and its name, NULL where
 * the server has none for it.
 */
void
wait_event_to_values(uint32 wait_event_info, Datum *values, bool *nulls)
{
	const char *type = pgstat_get_wait_event_type(wait_event_info);
	const char *name = pgstat_get_wait_event(wait_event_info);

	if (type)
		values[0] = PointerGetDatum(cstring_to_text(type));
	else
		nulls[0] = true;
	if (name)
		values[1] = PointerGetDatum(cstring_to_text(name));
	else
		nulls[1] = true;
}

/* The dbid and userid columns of a record's scope: NULL where it has none */
void
scope_to_values(WaitStateScope scope, Datum *values, bool *nulls)
{
	values[0] = ObjectIdGetDatum(scope.dbid);
	nulls[0] = !OidIsValid(scope.dbid);
	values[1] = ObjectIdGetDatum(scope.userid);
	nulls[1] = !OidIsValid(scope.userid);
}

/*
 * Whether the calling role sees the query id of a record: with the
 * privileges of pg_read_all_stats (is_allowed_role), or, as in
 * pg_stat_statements, where the record's role is its own.  Only records of
 * a server that tracks roles have one.
 */
bool
queryid_visible(bool is_allowed_role, WaitStateScope scope)
{
	return is_allowed_role ||
		(OidIsValid(scope.userid) && scope.userid == GetUserId());
}

/* Fill values/nulls from an entry, from the column of queryid on */
static void
entry_to_values(const WaitStateEntry *entry, Datum *values, bool *nulls)
{
	int			i = 0;

	values[i++] = Int64GetDatum(entry->key.queryid);
	wait_event_to_values(entry->key.wait_event_info, values + i, nulls + i);
	i += 2;
	values[i++] = Int64GetDatum(entry->calls);
	values[i++] = Float8GetDatum(entry->total_time);
	values[i++] = Float8GetDatum(entry->min_time);
	values[i++] = Float8GetDatum(entry->max_time);
	values[i++] = TimestampTzGetDatum(entry->first_seen);
	values[i++] = TimestampTzGetDatum(entry->max_time_at);
}

/*
 * The calling process's waits not yet flushed into the shared table.
 *
 * Their query ids are shown as pg_stat_activity shows this session's: to
 * roles with the privileges of pg_read_all_stats or of the role that the
 * session was started as (its usename there), which the current role need
 * not have after SET ROLE or SET SESSION AUTHORIZATION; for others the
 * query id is NULL.
 */
Datum
qz_wait_states_backend_data(PG_FUNCTION_ARGS)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	HASH_SEQ_STATUS hash_seq;
	WaitStateEntry *entry;
	bool		is_allowed_role;

	InitMaterializedSRF(fcinfo, 0);

	if (backend_hash == NULL)
		return (Datum) 0;

	is_allowed_role = has_privs_of_role(GetUserId(), ROLE_PG_READ_ALL_STATS) ||
		(MyBEEntry != NULL && has_privs_of_role(GetUserId(), MyBEEntry->st_userid));

	/* the wait that ended last is one of them */
	qzws_settle_held_wait();

	hash_seq_init(&hash_seq, backend_hash);
	while ((entry = table_seq_next(&hash_seq)) != NULL)
	{
		Datum		values[QZWS_DATA_COLS + 1];
		bool		nulls[QZWS_DATA_COLS + 1] = {false};
		WaitStateScope scope = entry_scope(entry);

		if (entry->calls == 0)
			continue;

		entry_to_values(entry, values, nulls);
		scope_to_values(scope, values + QZWS_DATA_COLS - 1, nulls + QZWS_DATA_COLS - 1);
		if (!queryid_visible(is_allowed_role, scope))
			nulls[0] = true;
		tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
	}

	return (Datum) 0;
}

/*
 * Readers copy, then release: the shared entries are copied into memory of
 * the caller's under the lock in shared mode, and rows are built from the
 * copy after the lock is released, so that flushes need not wait while
 * rows are built and names looked up (a custom event's name under a lock
 * of the server's own).  Nothing but the copy is done under the lock, and
 * the buffer is allocated before it is taken.
 *
 * A table of up to READ_CHUNK entries is copied in one hold: the reader
 * sees it as it was at one moment, every flush before or after.  A larger
 * table is copied in chunks of about READ_CHUNK entries, one hold each, so
 * that no hold lasts long and the reader's memory stays bounded whatever
 * the table's size; between chunks flushes, evictions and resets go on.
 * The chunk is small because the entries of a chunk lie scattered over the
 * whole table: in a large table each is on a page of its own, which a
 * session's first read has to fault in, so that a hold costs a few
 * microseconds per entry (a chunk of 10,000 held the lock for 22 ms at a
 * million entries, longer than an exiting process tries for it).
 * Each chunk is a moment's view of its part of the table, and no entry is
 * seen twice (entries never move between the table's buckets: a shared
 * table of qzws_max entries never grows its bucket array), but an entry of
 * a part not yet copied may show a flush that ran after an earlier part
 * was copied, an entry evicted or reset meanwhile is missing, and one
 * entered meanwhile may appear.
 */
#define READ_CHUNK	1000

/* Room for a bucket's chain beyond READ_CHUNK before the buffer must grow */
#define READ_CHUNK_SLACK	64

struct SharedReader
{
	char	   *entries;		/* copies of elements, element_size() bytes each */
	int64		room;			/* entries that fit into the buffer */
	uint32		next_bucket;	/* where the next chunk starts */
	bool		done;			/* the walk reached the table's end */
};

static void
shared_reader_init(SharedReader *reader)
{
	reader->room = qzws_max <= READ_CHUNK ?
		qzws_max : READ_CHUNK + READ_CHUNK_SLACK;
	reader->entries = (char *)
		MemoryContextAllocHuge(CurrentMemoryContext,
							   (Size) reader->room * element_size());
	reader->next_bucket = 0;
	reader->done = false;
}

/*
 * Copy the next chunk of shared entries that hold waits, histograms
 * included, and set *n to their number; false once the table has been
 * walked.  A chunk ends at the end of a bucket's chain, once READ_CHUNK
 * entries have been walked, so that the next one resumes at the start of a
 * bucket.  With pub, the published waits are copied in the same hold.
 */
static bool
shared_reader_next(SharedReader *reader, int64 *n, PublishedCopy *pub = NULL)
{
	HASH_SEQ_STATUS hash_seq;
	WaitStateEntry *entry;
	Size		size = element_size();
	int64		walked = 0;

	*n = 0;
	if (reader->done)
		return false;

	LWLockAcquire(qzws_shared->lock, LW_SHARED);

	/* lets tests stop a reader while it holds the lock, chunk by chunk */
	INJECTION_POINT("qz-wait-states-read", NULL);

	hash_seq_resume(&hash_seq, qzws_hash, reader->next_bucket);
	for (;;)
	{
		entry = table_seq_next(&hash_seq);
		if (entry == NULL)
		{
			reader->done = true;
			break;
		}
		if (entry->calls != 0)
		{
			/*
			 * Only a chain longer than the slack gets here.  An error would
			 * end the reader's transaction, whose abort releases the lock.
			 */
			if (*n == reader->room)
			{
				reader->room *= 2;
				reader->entries = (char *)
					repalloc_huge(reader->entries, (Size) reader->room * size);
			}
			memcpy(reader->entries + (*n)++ * size, entry_element(entry), size);
		}
		if (++walked >= READ_CHUNK && hash_seq_at_chain_end(&hash_seq))
		{
			reader->next_bucket = hash_seq.curBucket;
			hash_seq_term(&hash_seq);
			break;
		}
	}
	if (pub)
		published_copy_take(pub);

	LWLockRelease(qzws_shared->lock);

	return true;
}

/*
 * The rows of qz_wait_states_data(), and with percentiles those of
 * qz_wait_states_data_percentiles(): estimates from the histogram, NULL
 * where there is none.
 *
 * Like pg_stat_activity and pg_stat_statements, it shows which queries ran
 * only to roles with the privileges of pg_read_all_stats, and to a role
 * the records of its own while roles are tracked: for others the query id
 * is NULL, and the wait-event totals stay complete.
 */
static void
shared_data_rows(FunctionCallInfo fcinfo, bool percentiles)
{
	static const double fractions[] = {0.50, 0.95, 0.99};
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	SharedReader reader;
	Size		size = element_size();
	int64		n;
	bool		is_allowed_role;
	int			scope_col = percentiles ? QZWS_PERCENTILE_COLS : QZWS_DATA_COLS;

	InitMaterializedSRF(fcinfo, 0);

	if (qzws_hash == NULL)
		return;

	is_allowed_role = has_privs_of_role(GetUserId(), ROLE_PG_READ_ALL_STATS);

	shared_reader_init(&reader);
	while (shared_reader_next(&reader, &n))
	{
		for (int64 i = 0; i < n; i++)
		{
			const WaitStateEntry *entry = element_entry(reader.entries + i * size);
			WaitStateScope scope = entry_scope(entry);
			Datum		values[QZWS_PERCENTILE_COLS + 2];
			bool		nulls[QZWS_PERCENTILE_COLS + 2] = {false};

			values[0] = PointerGetDatum(cstring_to_text(
				GetBackendTypeDesc((BackendType) entry->key.backend_type)));
			entry_to_values(entry, values + 1, nulls + 1);
			if (!queryid_visible(is_allowed_role, scope))
				nulls[1] = true;
			scope_to_values(scope, values + scope_col, nulls + scope_col);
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
	}
	pfree(reader.entries);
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
	SharedReader reader;
	Size		size = element_size();
	int64		n;
	bool		is_allowed_role;

	InitMaterializedSRF(fcinfo, 0);

	if (qzws_hash == NULL || !qzws_track_histogram)
		return (Datum) 0;

	is_allowed_role = has_privs_of_role(GetUserId(), ROLE_PG_READ_ALL_STATS);

	shared_reader_init(&reader);
	while (shared_reader_next(&reader, &n))
	{
		for (int64 i = 0; i < n; i++)
		{
			const WaitStateEntry *entry = element_entry(reader.entries + i * size);
			const WaitStateHistogram *hist = entry_histogram(entry);
			WaitStateScope scope = entry_scope(entry);
			Datum		values[QZWS_HISTOGRAM_COLS + 2];
			bool		nulls[QZWS_HISTOGRAM_COLS + 2] = {false};
			Datum		key_values[QZWS_DATA_COLS];
			bool		key_nulls[QZWS_DATA_COLS] = {false};
			int64		cumulative = 0;

			/* the key's four columns, as qz_wait_states_data() shows them */
			key_values[0] = PointerGetDatum(cstring_to_text(
				GetBackendTypeDesc((BackendType) entry->key.backend_type)));
			entry_to_values(entry, key_values + 1, key_nulls + 1);
			if (!queryid_visible(is_allowed_role, scope))
				key_nulls[1] = true;
			memcpy(values, key_values, 4 * sizeof(Datum));
			memcpy(nulls, key_nulls, 4 * sizeof(bool));
			scope_to_values(scope, values + QZWS_HISTOGRAM_COLS, nulls + QZWS_HISTOGRAM_COLS);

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
	}
	pfree(reader.entries);

	return (Datum) 0;
}

/* Number of output columns of qz_wait_states_live() */
#define QZWS_LIVE_COLS	9

/*
 * Per key, the wait time so far: the shared record's total and the time of
 * the key's published waits, those in progress up to now and those ended
 * and not yet merged.  Each chunk of records is copied with the published
 * waits in one hold of the lock, and each record takes the published time
 * of its own chunk's copy: no flush, which withdraws what it merges under
 * the lock held exclusively, comes between a record and the waits added to
 * it, so that every published wait is counted once, in the record or on
 * top of it.  Keys with published waits and no record come last, with the
 * waits of the first copy: a flush that made their record after its bucket
 * was walked left no trace in this reading, one before would have.
 * Privileges as for qz_wait_states_data().
 */
Datum
qz_wait_states_live(PG_FUNCTION_ARGS)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	SharedReader reader;
	PublishedReading pub;
	bool		is_first = true;
	Size		size = element_size();
	int64		n;
	bool		is_allowed_role;

	InitMaterializedSRF(fcinfo, 0);

	if (qzws_hash == NULL || qzws_published == NULL)
		return (Datum) 0;

	is_allowed_role = has_privs_of_role(GetUserId(), ROLE_PG_READ_ALL_STATS);

	shared_reader_init(&reader);
	published_reading_alloc(&pub);
	while (shared_reader_next(&reader, &n, is_first ? &pub.first : &pub.chunk))
	{
		const PublishedCopy *hold = is_first ? &pub.first : &pub.chunk;

		is_first = false;
		for (int64 i = 0; i < n; i++)
		{
			const WaitStateEntry *entry = element_entry(reader.entries + i * size);
			ScopedWaitStateKey key = entry_full_key(entry);
			const PublishedTime *t = published_reading_take(&pub, hold, &key);
			Datum		values[QZWS_LIVE_COLS + 2];
			bool		nulls[QZWS_LIVE_COLS + 2] = {false};
			Datum		data[QZWS_DATA_COLS];
			bool		data_nulls[QZWS_DATA_COLS] = {false};

			data[0] = PointerGetDatum(cstring_to_text(
				GetBackendTypeDesc((BackendType) entry->key.backend_type)));
			entry_to_values(entry, data + 1, data_nulls + 1);
			if (!queryid_visible(is_allowed_role, key.scope))
				data_nulls[1] = true;
			scope_to_values(key.scope, values + QZWS_LIVE_COLS, nulls + QZWS_LIVE_COLS);
			/* backend_type, queryid, wait_event_type, wait_event */
			memcpy(values, data, 4 * sizeof(Datum));
			memcpy(nulls, data_nulls, 4 * sizeof(bool));
			values[4] = TimestampTzGetDatum(entry->first_seen);
			values[5] = Int64GetDatum(entry->calls);
			values[6] = Float8GetDatum(entry->total_time);
			values[7] = Float8GetDatum(entry->total_time + (t ? t->ms : 0.0));
			values[8] = Int32GetDatum(t ? t->waiting : 0);
			tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
		}
	}

	for (int i = 0; i < pub.first.ntimes; i++)
	{
		const PublishedTime *t = &pub.first.times[i];
		Datum		values[QZWS_LIVE_COLS + 2];
		bool		nulls[QZWS_LIVE_COLS + 2] = {false};

		if (pub.first_used[i])
			continue;
		values[0] = PointerGetDatum(cstring_to_text(
			GetBackendTypeDesc((BackendType) t->key.key.backend_type)));
		if (queryid_visible(is_allowed_role, t->key.scope))
			values[1] = Int64GetDatum(t->key.key.queryid);
		else
			nulls[1] = true;
		wait_event_to_values(t->key.key.wait_event_info, values + 2, nulls + 2);
		scope_to_values(t->key.scope, values + QZWS_LIVE_COLS, nulls + QZWS_LIVE_COLS);
		nulls[4] = true;
		values[5] = Int64GetDatum(0);
		values[6] = Float8GetDatum(0.0);
		values[7] = Float8GetDatum(t->ms);
		values[8] = Int32GetDatum(t->waiting);
		tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
	}
	pfree(reader.entries);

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
	while ((entry = table_seq_next(&hash_seq)) != NULL)
		hash_search(qzws_hash, entry_element(entry), HASH_REMOVE, NULL);
	qzws_shared->dealloc = 0;
	pg_atomic_write_u64(&qzws_shared->dropped, 0);
	qzws_shared->stats_reset = GetCurrentTimestamp();

	LWLockRelease(qzws_shared->lock);

	PG_RETURN_VOID();
}

/*
 * Eviction passes since the last reset, when that was (both NULL with the
 * module not preloaded), whether this process times its waits (false also
 * on a server without the wait-event hooks), the waits dropped since the
 * reset because the lock stayed busy at their process's exit (NULL as the
 * first two; read without the lock, as the count is atomic), and the
 * clock that times them, then the shared memory of the history and the
 * start of its oldest and the end of its newest sample (NULL when it holds
 * none).  Only as many columns are
 * filled as the declared row type has, so that a definition from before a
 * column was added keeps working.
 */
Datum
qz_wait_states_info(PG_FUNCTION_ARGS)
{
	TupleDesc	tupdesc;
	Datum		values[QZWS_INFO_COLS] = {0};
	bool		nulls[QZWS_INFO_COLS] = {true, true, false, true, false, false, true, true};
	TimestampTz history_start;
	TimestampTz history_end;

	if (get_call_result_type(fcinfo, NULL, &tupdesc) != TYPEFUNC_COMPOSITE)
		elog(ERROR, "return type must be a row type");
	if (tupdesc->natts > QZWS_INFO_COLS)
		elog(ERROR, "incorrect number of output arguments");

	if (qzws_shared != NULL)
	{
		LWLockAcquire(qzws_shared->lock, LW_SHARED);
		values[0] = Int64GetDatum(qzws_shared->dealloc);
		values[1] = TimestampTzGetDatum(qzws_shared->stats_reset);
		LWLockRelease(qzws_shared->lock);
		values[3] = Int64GetDatum((int64) pg_atomic_read_u64(&qzws_shared->dropped));
		nulls[0] = nulls[1] = nulls[3] = false;
	}
	values[2] = BoolGetDatum(qzws_timing_active);
	values[4] = PointerGetDatum(cstring_to_text(qzws_timer_name()));
	values[5] = Int64GetDatum((int64) qzws_history_bytes());
	if (qzws_history_bounds(&history_start, &history_end))
	{
		values[6] = TimestampTzGetDatum(history_start);
		values[7] = TimestampTzGetDatum(history_end);
		nulls[6] = nulls[7] = false;
	}

	PG_RETURN_DATUM(HeapTupleGetDatum(heap_form_tuple(tupdesc, values, nulls)));
}
