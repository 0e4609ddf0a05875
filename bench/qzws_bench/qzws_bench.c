/*-------------------------------------------------------------------------
 *
 * qzws_bench.c
 *		Benchmark helpers for qz_wait_states: tight loops of waits through
 *		the server's own wait reporting, the bare timer reads that a timed
 *		wait needs, many distinct keys at once, and a timed flush.
 *
 * It uses only the stock server's interface, except for the flush hook,
 * which it looks up at run time, so that the same loops run on the stock
 * server and on the patched one.
 *
 *-------------------------------------------------------------------------
 */
#include "postgres.h"

#include <dlfcn.h>

#include "fmgr.h"
#include "portability/instr_time.h"
#include "utils/backend_status.h"
#include "utils/wait_event.h"

PG_MODULE_MAGIC;

PG_FUNCTION_INFO_V1(qzws_bench_waits);
PG_FUNCTION_INFO_V1(qzws_bench_timer);
PG_FUNCTION_INFO_V1(qzws_bench_fill);
PG_FUNCTION_INFO_V1(qzws_bench_flush);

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
