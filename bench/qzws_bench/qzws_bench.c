/*-------------------------------------------------------------------------
 *
 * qzws_bench.c
 *		Benchmark helpers for qz_wait_states: tight loops of waits through
 *		the server's own wait reporting, the bare timer reads that a timed
 *		wait needs, many distinct keys at once, a timed flush, and waits
 *		timed by the system clock around the server's wait reporting, for
 *		the durations that the module records to be held against.
 *
 * It uses only the stock server's interface, except for the flush hook,
 * which it looks up at run time, so that the same loops run on the stock
 * server and on the patched one.  qzws_bench_copy() needs qz_wait_states
 * preloaded: it makes a reader's copy of the shared table, to time the
 * holds of the module's lock that a reader makes.
 *
 *-------------------------------------------------------------------------
 */
#include "postgres.h"

#include <dlfcn.h>
#include <sched.h>
#include <time.h>

#include "access/htup_details.h"
#include "fmgr.h"
#include "funcapi.h"
#include "portability/instr_time.h"
#include "storage/lwlock.h"
#include "storage/shmem.h"
#include "utils/backend_status.h"
#include "utils/hsearch.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"
#include "utils/wait_event.h"
#include "qz_wait_states_shmem.h"

PG_MODULE_MAGIC;

PG_FUNCTION_INFO_V1(qzws_bench_waits);
PG_FUNCTION_INFO_V1(qzws_bench_timer);
PG_FUNCTION_INFO_V1(qzws_bench_clock_pair);
PG_FUNCTION_INFO_V1(qzws_bench_fill);
PG_FUNCTION_INFO_V1(qzws_bench_flush);
PG_FUNCTION_INFO_V1(qzws_bench_copy);
PG_FUNCTION_INFO_V1(qzws_bench_agree);
PG_FUNCTION_INFO_V1(qzws_bench_storage_bytes);

Datum
qzws_bench_waits(PG_FUNCTION_ARGS)
{
	int32		n = PG_GETARG_INT32(0);
	int32		keys = Max(PG_GETARG_INT32(1), 1);
	uint32		j = 0;
	instr_time	start,
				elapsed;

	INSTR_TIME_SET_CURRENT(start);
	for (int32 i = 0; i < n; i++)
	{
		pgstat_report_wait_start(PG_WAIT_IPC | j);
		pgstat_report_wait_end();
		if (++j == (uint32) keys)
			j = 0;
	}
	INSTR_TIME_SET_CURRENT(elapsed);
	INSTR_TIME_SUBTRACT(elapsed, start);

	PG_RETURN_FLOAT8((double) INSTR_TIME_GET_NANOSEC(elapsed) / Max(n, 1));
}

Datum
qzws_bench_timer(PG_FUNCTION_ARGS)
{
	int32		n = PG_GETARG_INT32(0);
	instr_time	start,
				elapsed;
	volatile double sum = 0;

	INSTR_TIME_SET_CURRENT(start);
	for (int32 i = 0; i < n; i++)
	{
		instr_time	t0,
					t1;

		/* the reads and the conversion that the end of a timed wait does */
		INSTR_TIME_SET_CURRENT(t0);
		INSTR_TIME_SET_CURRENT(t1);
		INSTR_TIME_SUBTRACT(t1, t0);
		sum = sum + INSTR_TIME_GET_MILLISEC(t1);
	}
	INSTR_TIME_SET_CURRENT(elapsed);
	INSTR_TIME_SUBTRACT(elapsed, start);

	PG_RETURN_FLOAT8((double) INSTR_TIME_GET_NANOSEC(elapsed) / Max(n, 1));
}

/*
 * n bare pairs of clock_gettime(CLOCK_MONOTONIC): the two reads that one
 * timed wait needs and nothing else, no conversion or subtraction, so that
 * a ratio against it is against the clock itself.  The results go to a
 * volatile sink so that neither read is dropped.
 */
Datum
qzws_bench_clock_pair(PG_FUNCTION_ARGS)
{
	int32		n = PG_GETARG_INT32(0);
	struct timespec start,
				end;
	volatile long sink = 0;

	clock_gettime(CLOCK_MONOTONIC, &start);
	for (int32 i = 0; i < n; i++)
	{
		struct timespec t0,
					t1;

		clock_gettime(CLOCK_MONOTONIC, &t0);
		clock_gettime(CLOCK_MONOTONIC, &t1);
		sink = t0.tv_nsec;
		sink = t1.tv_nsec;
	}
	clock_gettime(CLOCK_MONOTONIC, &end);
	(void) sink;

	PG_RETURN_FLOAT8((double) ((end.tv_sec - start.tv_sec) * 1000000000 +
							   (end.tv_nsec - start.tv_nsec)) / Max(n, 1));
}

Datum
qzws_bench_fill(PG_FUNCTION_ARGS)
{
	int32		n = PG_GETARG_INT32(0);
	int64		first = PG_GETARG_INT64(1);
	int64		saved = pgstat_get_my_query_id();

	for (int32 i = 0; i < n; i++)
	{
		pgstat_report_query_id(first + i, true);
		pgstat_report_wait_start(WAIT_EVENT_PG_SLEEP);
		pgstat_report_wait_end();
	}
	pgstat_report_query_id(saved, true);
	PG_RETURN_VOID();
}

Datum
qzws_bench_flush(PG_FUNCTION_ARGS)
{
	typedef bool (*flush_hook_type) (bool nowait);
	flush_hook_type *hook;
	instr_time	start,
				elapsed;

	/* the stock server has no such variable */
	hook = (flush_hook_type *) dlsym(RTLD_DEFAULT, "pgstat_wait_flush_hook");
	if (hook == NULL || *hook == NULL)
		PG_RETURN_NULL();

	INSTR_TIME_SET_CURRENT(start);
	(void) (*hook) (false);
	INSTR_TIME_SET_CURRENT(elapsed);
	INSTR_TIME_SUBTRACT(elapsed, start);

	PG_RETURN_FLOAT8(INSTR_TIME_GET_MILLISEC(elapsed));
}

/*
 * The copy that a reader of qz_wait_states makes of the shared table
 * (shared_reader_next() in its sql_functions.cpp), done the same way:
 * under the module's lock in shared mode, entries of entry_size bytes
 * copied into a buffer allocated beforehand, a chunk ending at the end of a
 * bucket's chain once `chunk` entries have been walked, the next chunk
 * resuming at the next bucket; chunk 0 copies the whole table in one hold.
 * max and entry_size must be the server's qz_wait_states.max and the
 * module's entry size, to attach to the table.  Returns the number of
 * holds, the entries copied, the longest and the total hold in ms, and the
 * buffer's size in bytes.
 */
Datum
qzws_bench_copy(PG_FUNCTION_ARGS)
{
	int32		chunk = PG_GETARG_INT32(0);
	int32		max = PG_GETARG_INT32(1);
	int32		entry_size = PG_GETARG_INT32(2);
	WaitStatesShared *shared;
	HTAB	   *hash;
	HASHCTL		info;
	bool		found;
	TupleDesc	tupdesc;
	Datum		values[5];
	bool		nulls[5] = {false};
	int64		room;
	char	   *buf;
	uint32		next_bucket = 0;
	bool		done = false;
	int64		holds = 0;
	int64		copied = 0;
	double		max_ms = 0;
	double		total_ms = 0;

	if (get_call_result_type(fcinfo, NULL, &tupdesc) != TYPEFUNC_COMPOSITE)
		elog(ERROR, "return type must be a row type");

	LWLockAcquire(AddinShmemInitLock, LW_EXCLUSIVE);
	shared = ShmemInitStruct("qz_wait_states", sizeof(*shared), &found);
	LWLockRelease(AddinShmemInitLock);
	if (!found)
		elog(ERROR, "qz_wait_states is not loaded");
	info.keysize = 16;
	info.entrysize = entry_size;
	hash = ShmemInitHash("qz_wait_states hash", max, max, &info,
						 HASH_ELEM | HASH_BLOBS);

	/* the module's room: the whole table, or a chunk and 64 more */
	room = (chunk == 0 || max <= chunk) ? max : chunk + 64;
	buf = MemoryContextAllocHuge(CurrentMemoryContext, (Size) room * entry_size);

	while (!done)
	{
		HASH_SEQ_STATUS hash_seq;
		char	   *entry;
		int64		walked = 0;
		int64		n = 0;
		instr_time	start,
					elapsed;
		double		ms;

		INSTR_TIME_SET_CURRENT(start);
		LWLockAcquire(shared->lock, LW_SHARED);
		hash_seq_init(&hash_seq, hash);
		hash_seq.curBucket = next_bucket;
		for (;;)
		{
			entry = hash_seq_search(&hash_seq);
			if (entry == NULL)
			{
				done = true;
				break;
			}
			/* calls, after the 16-byte key */
			if (*(int64 *) (entry + 16) != 0 && n < room)
				memcpy(buf + n++ * entry_size, entry, entry_size);
			if (chunk > 0 && ++walked >= chunk && hash_seq.curEntry == NULL)
			{
				next_bucket = hash_seq.curBucket;
				hash_seq_term(&hash_seq);
				break;
			}
		}
		LWLockRelease(shared->lock);
		INSTR_TIME_SET_CURRENT(elapsed);
		INSTR_TIME_SUBTRACT(elapsed, start);
		ms = INSTR_TIME_GET_MILLISEC(elapsed);
		holds++;
		copied += n;
		total_ms += ms;
		if (ms > max_ms)
			max_ms = ms;
	}
	pfree(buf);

	values[0] = Int64GetDatum(holds);
	values[1] = Int64GetDatum(copied);
	values[2] = Float8GetDatum(max_ms);
	values[3] = Float8GetDatum(total_ms);
	values[4] = Int64GetDatum(room * entry_size);
	PG_RETURN_DATUM(HeapTupleGetDatum(heap_form_tuple(tupdesc, values, nulls)));
}

/* Pin the process to one CPU; false if it may not run there */
static bool
pin_to(int cpu)
{
	cpu_set_t	set;

	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	return sched_setaffinity(0, sizeof(set), &set) == 0;
}

/*
 * n waits on PgSleep under query id queryid, each lasting wait_ns: spun on
 * the clock below 100 us, slept above.  With migrate, the process starts
 * each wait on one CPU and is moved to another inside it.  Returns the
 * waits' total in milliseconds as CLOCK_MONOTONIC saw it, read just outside
 * the server's wait reporting (so it also holds the hooks' own time).
 */
Datum
qzws_bench_agree(PG_FUNCTION_ARGS)
{
	int32		n = PG_GETARG_INT32(0);
	int64		wait_ns = PG_GETARG_INT64(1);
	bool		migrate = PG_GETARG_BOOL(2);
	int64		queryid = PG_GETARG_INT64(3);
	int64		saved = pgstat_get_my_query_id();
	cpu_set_t	allowed;
	int			cpus[2] = {-1, -1};
	double		total_ns = 0;

	if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0)
		elog(ERROR, "sched_getaffinity failed: %m");
	for (int c = 0; c < CPU_SETSIZE; c++)
	{
		if (!CPU_ISSET(c, &allowed))
			continue;
		if (cpus[0] < 0)
			cpus[0] = c;
		cpus[1] = c;
	}
	if (migrate && cpus[0] == cpus[1])
		elog(ERROR, "the process may run on one CPU only");

	pgstat_report_query_id(queryid, true);
	for (int32 i = 0; i < n; i++)
	{
		struct timespec t0,
					t1;

		if (migrate && !pin_to(cpus[i % 2]))
			elog(ERROR, "sched_setaffinity failed: %m");
		clock_gettime(CLOCK_MONOTONIC, &t0);
		pgstat_report_wait_start(WAIT_EVENT_PG_SLEEP);
		if (migrate)
			(void) pin_to(cpus[(i + 1) % 2]);
		if (wait_ns >= 100000)
		{
			struct timespec d = {wait_ns / 1000000000, wait_ns % 1000000000};

			nanosleep(&d, NULL);
		}
		else
		{
			struct timespec t;

			do
				clock_gettime(CLOCK_MONOTONIC, &t);
			while ((t.tv_sec - t0.tv_sec) * 1000000000 + (t.tv_nsec - t0.tv_nsec) < wait_ns);
		}
		pgstat_report_wait_end();
		clock_gettime(CLOCK_MONOTONIC, &t1);
		total_ns += (double) ((t1.tv_sec - t0.tv_sec) * 1000000000 + (t1.tv_nsec - t0.tv_nsec));
	}
	pgstat_report_query_id(saved, true);
	if (sched_setaffinity(0, sizeof(allowed), &allowed) != 0)
		elog(ERROR, "sched_setaffinity failed: %m");

	PG_RETURN_FLOAT8(total_ns / 1000000.0);
}

/*
 * Bytes that qz_wait_states took of the storage of this process's own
 * table, or NULL where the module does not say.
 */
Datum
qzws_bench_storage_bytes(PG_FUNCTION_ARGS)
{
	size_t	   *bytes = (size_t *) dlsym(RTLD_DEFAULT, "qzws_backend_storage_bytes");

	if (bytes == NULL)
		PG_RETURN_NULL();
	PG_RETURN_INT64((int64) *bytes);
}
