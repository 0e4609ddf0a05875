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
PG_FUNCTION_INFO_V1(qz_wait_states_reset);
PG_FUNCTION_INFO_V1(qz_wait_states_info);
}

/* Number of output columns of qz_wait_states_data() */
#define QZWS_DATA_COLS	10

/* Number of output columns of qz_wait_states_info() */
#define QZWS_INFO_COLS	3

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
 * The wait states of all processes, as flushed so far.
 *
 * Like pg_stat_activity and pg_stat_statements, it shows which queries ran
 * only to roles with the privileges of pg_read_all_stats: for others the
 * query id is NULL, and the wait-event totals stay complete.
 *
 * The entries are copied under the lock and turned into rows after it is
 * released: the copy is as consistent as the table under the lock, and
 * flushes need not wait while rows are built and names looked up (a custom
 * event's name under a lock of the server's own).
 */
Datum
qz_wait_states_data(PG_FUNCTION_ARGS)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	HASH_SEQ_STATUS hash_seq;
	WaitStateEntry *entry;
	WaitStateEntry *entries;
	int64		n = 0;
	bool		is_allowed_role;

	InitMaterializedSRF(fcinfo, 0);

	if (qzws_hash == NULL)
		return (Datum) 0;

	LWLockAcquire(qzws_shared->lock, LW_SHARED);

	entries = (WaitStateEntry *)
		MemoryContextAllocHuge(CurrentMemoryContext,
							   Max(hash_get_num_entries(qzws_hash), 1) *
							   sizeof(WaitStateEntry));
	hash_seq_init(&hash_seq, qzws_hash);
	while ((entry = (WaitStateEntry *) hash_seq_search(&hash_seq)) != NULL)
	{
		if (entry->calls != 0)
			entries[n++] = *entry;
	}

	LWLockRelease(qzws_shared->lock);

	is_allowed_role = has_privs_of_role(GetUserId(), ROLE_PG_READ_ALL_STATS);

	for (int64 i = 0; i < n; i++)
	{
		Datum		values[QZWS_DATA_COLS];
		bool		nulls[QZWS_DATA_COLS] = {false};

		values[0] = PointerGetDatum(cstring_to_text(
			GetBackendTypeDesc((BackendType) entries[i].key.backend_type)));
		entry_to_values(&entries[i], values + 1, nulls + 1);
		if (!is_allowed_role)
			nulls[1] = true;
		tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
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
	qzws_shared->stats_reset = GetCurrentTimestamp();

	LWLockRelease(qzws_shared->lock);

	PG_RETURN_VOID();
}

/*
 * Eviction passes since the last reset, when that was (both NULL with the
 * module not preloaded), and whether this process times its waits: false
 * also on a server without the wait-event hooks.  Only as many columns are
 * filled as the declared row type has, so that a definition from before a
 * column was added keeps working.
 */
Datum
qz_wait_states_info(PG_FUNCTION_ARGS)
{
	TupleDesc	tupdesc;
	Datum		values[QZWS_INFO_COLS] = {0};
	bool		nulls[QZWS_INFO_COLS] = {true, true, false};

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
		nulls[0] = nulls[1] = false;
	}
	values[2] = BoolGetDatum(qzws_timing_active);

	PG_RETURN_DATUM(HeapTupleGetDatum(heap_form_tuple(tupdesc, values, nulls)));
}
