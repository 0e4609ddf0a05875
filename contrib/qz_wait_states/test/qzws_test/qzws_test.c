/*-------------------------------------------------------------------------
 *
 * qzws_test.c
 *		Test helpers for qz_wait_states: waits with chosen codes and
 *		durations, wait events named the way extensions name them, direct
 *		calls of the flush hook, holding the module's lock, and wait hooks
 *		of its own that count their calls, to check qz_wait_states' hook
 *		chaining when this module is listed before it in
 *		shared_preload_libraries; and a kernel clock source of the test's
 *		choosing, through an injection point.
 *
 *-------------------------------------------------------------------------
 */
#include "postgres.h"

#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "pgstat.h"
#include "port/atomics.h"
#include "portability/instr_time.h"
#include "postmaster/bgworker.h"
#include "storage/ipc.h"
#include "storage/lwlock.h"
#include "storage/proc.h"
#include "storage/shmem.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/injection_point.h"
#include "utils/memutils.h"
#include "utils/wait_event_hooks.h"

#include "qz_wait_states_shmem.h"

PG_MODULE_MAGIC;

PG_FUNCTION_INFO_V1(qzws_test_wait);
PG_FUNCTION_INFO_V1(qzws_test_busy_wait);
PG_FUNCTION_INFO_V1(qzws_test_start);
PG_FUNCTION_INFO_V1(qzws_test_end);
PG_FUNCTION_INFO_V1(qzws_test_flush);
PG_FUNCTION_INFO_V1(qzws_test_hold_lock);
PG_FUNCTION_INFO_V1(qzws_test_hook_calls);
PG_FUNCTION_INFO_V1(qzws_test_register_event);
PG_FUNCTION_INFO_V1(qzws_test_hooks);
PG_FUNCTION_INFO_V1(qzws_test_first_wait_in_crit_section);
PG_FUNCTION_INFO_V1(qzws_test_fake_clocksource);

PGDLLEXPORT void qzws_test_clocksource(const char *name,
									   const void *private_data, void *arg);

PGDLLEXPORT void qzws_test_crit_worker_main(Datum arg);

/* Calls of this module's hooks */
typedef struct HookCalls
{
	uint64		start;
	uint64		end;
	uint64		flush;
	uint32		last_start_arg;
	bool		last_flush_nowait;
} HookCalls;

/* Calls in this process, and calls in processes without a PGPROC */
static HookCalls local_calls;
typedef struct SharedCalls
{
	pg_atomic_uint64 noslot_start;
	pg_atomic_uint64 noslot_end;
} SharedCalls;
static SharedCalls *shared_calls = NULL;

static int	hook_delay_ms = 0;
static bool flush_result = false;

/*
 * With hold_flushes on, this module's flush hook lets only qzws_test_flush()
 * through to the one of a module listed before it, so that a test decides
 * when the server's flushes happen.
 */
static bool hold_flushes = false;
static bool explicit_flush = false;

static shmem_request_hook_type prev_shmem_request_hook = NULL;
static shmem_startup_hook_type prev_shmem_startup_hook = NULL;
static pgstat_wait_start_hook_type prev_wait_start_hook = NULL;
static pgstat_wait_end_hook_type prev_wait_end_hook = NULL;
static pgstat_wait_flush_hook_type prev_wait_flush_hook = NULL;

/* Spin for the configured time, so that it shows in a timed wait. */
static void
burn(void)
{
	instr_time	start,
				now;

	if (hook_delay_ms <= 0)
		return;
	INSTR_TIME_SET_CURRENT(start);
	do
	{
		INSTR_TIME_SET_CURRENT(now);
		INSTR_TIME_SUBTRACT(now, start);
	} while (INSTR_TIME_GET_MILLISEC(now) < hook_delay_ms);
}

static void
test_wait_start(uint32 wait_event_info)
{
	local_calls.start++;
	local_calls.last_start_arg = wait_event_info;
	if (MyProc == NULL && shared_calls != NULL)
		pg_atomic_fetch_add_u64(&shared_calls->noslot_start, 1);
	burn();
	if (prev_wait_start_hook)
		prev_wait_start_hook(wait_event_info);
}

static void
test_wait_end(void)
{
	local_calls.end++;
	if (MyProc == NULL && shared_calls != NULL)
		pg_atomic_fetch_add_u64(&shared_calls->noslot_end, 1);
	burn();
	if (prev_wait_end_hook)
		prev_wait_end_hook();
}

static bool
test_wait_flush(bool nowait)
{
	bool		pending = flush_result;

	local_calls.flush++;
	local_calls.last_flush_nowait = nowait;
	if (hold_flushes && !explicit_flush)
		return true;
	if (prev_wait_flush_hook)
		pending |= prev_wait_flush_hook(nowait);
	return pending;
}

static void
test_shmem_request(void)
{
	if (prev_shmem_request_hook)
		prev_shmem_request_hook();
	RequestAddinShmemSpace(sizeof(SharedCalls));
}

/*
 * The postmaster keeps waiting while it makes shared memory anew after a
 * crash: no count may go to the segment just released.
 */
static void
test_shmem_exit(int code, Datum arg)
{
	shared_calls = NULL;
}

static void
test_shmem_startup(void)
{
	bool		found;

	if (prev_shmem_startup_hook)
		prev_shmem_startup_hook();
	LWLockAcquire(AddinShmemInitLock, LW_EXCLUSIVE);
	shared_calls = ShmemInitStruct("qzws_test", sizeof(SharedCalls), &found);
	if (!found)
	{
		pg_atomic_init_u64(&shared_calls->noslot_start, 0);
		pg_atomic_init_u64(&shared_calls->noslot_end, 0);
	}
	LWLockRelease(AddinShmemInitLock);
	if (!IsUnderPostmaster)
		on_shmem_exit(test_shmem_exit, (Datum) 0);
}

void
_PG_init(void)
{
	if (!process_shared_preload_libraries_in_progress)
		return;

	DefineCustomIntVariable("qzws_test.hook_delay_ms",
							"Time this module's start and end hooks spin.",
							NULL, &hook_delay_ms, 0, 0, 1000,
							PGC_USERSET, GUC_UNIT_MS, NULL, NULL, NULL);
	DefineCustomBoolVariable("qzws_test.flush_result",
							 "Result of this module's flush hook.",
							 NULL, &flush_result, false,
							 PGC_USERSET, 0, NULL, NULL, NULL);
	DefineCustomBoolVariable("qzws_test.hold_flushes",
							 "Lets only qzws_test_flush() through to the flush hook of a module listed before this one.",
							 NULL, &hold_flushes, false,
							 PGC_USERSET, 0, NULL, NULL, NULL);
	MarkGUCPrefixReserved("qzws_test");

	prev_shmem_request_hook = shmem_request_hook;
	shmem_request_hook = test_shmem_request;
	prev_shmem_startup_hook = shmem_startup_hook;
	shmem_startup_hook = test_shmem_startup;
	prev_wait_start_hook = pgstat_wait_start_hook;
	pgstat_wait_start_hook = test_wait_start;
	prev_wait_end_hook = pgstat_wait_end_hook;
	pgstat_wait_end_hook = test_wait_end;
	prev_wait_flush_hook = pgstat_wait_flush_hook;
	pgstat_wait_flush_hook = test_wait_flush;
}

/*
 * qzws_test_wait(code, n, sleep_ms): n waits on the given code, through the
 * server's own reporting, each lasting sleep_ms.
 */
Datum
qzws_test_wait(PG_FUNCTION_ARGS)
{
	uint32		code = (uint32) PG_GETARG_INT64(0);
	int32		n = PG_GETARG_INT32(1);
	double		sleep_ms = PG_GETARG_FLOAT8(2);

	for (int32 i = 0; i < n; i++)
	{
		pgstat_report_wait_start(code);
		if (sleep_ms > 0)
			pg_usleep((long) (sleep_ms * 1000.0));
		pgstat_report_wait_end();
	}
	PG_RETURN_VOID();
}

/*
 * qzws_test_busy_wait(code, n, us): n waits on the given code, each spinning
 * on the clock for us microseconds, so that their durations are known to
 * within the clock's own cost (a sleep that short overshoots by its timer
 * slack).
 */
Datum
qzws_test_busy_wait(PG_FUNCTION_ARGS)
{
	uint32		code = (uint32) PG_GETARG_INT64(0);
	int32		n = PG_GETARG_INT32(1);
	double		us = PG_GETARG_FLOAT8(2);

	for (int32 i = 0; i < n; i++)
	{
		instr_time	start,
					now;

		pgstat_report_wait_start(code);
		INSTR_TIME_SET_CURRENT(start);
		do
		{
			INSTR_TIME_SET_CURRENT(now);
			INSTR_TIME_SUBTRACT(now, start);
		} while (INSTR_TIME_GET_MICROSEC(now) < us);
		pgstat_report_wait_end();
	}
	PG_RETURN_VOID();
}

/* Only the start of a wait (then sleep_ms without another wait), or its end */
Datum
qzws_test_start(PG_FUNCTION_ARGS)
{
	double		sleep_ms = PG_GETARG_FLOAT8(1);

	pgstat_report_wait_start((uint32) PG_GETARG_INT64(0));
	if (sleep_ms > 0)
		pg_usleep((long) (sleep_ms * 1000.0));
	PG_RETURN_VOID();
}

Datum
qzws_test_end(PG_FUNCTION_ARGS)
{
	pgstat_report_wait_end();
	PG_RETURN_VOID();
}

/* Call the flush hook directly; NULL when none is installed. */
Datum
qzws_test_flush(PG_FUNCTION_ARGS)
{
	bool		pending;

	if (pgstat_wait_flush_hook == NULL)
		PG_RETURN_NULL();
	explicit_flush = true;
	pending = pgstat_wait_flush_hook(PG_GETARG_BOOL(0));
	explicit_flush = false;
	PG_RETURN_BOOL(pending);
}

/* Hold qz_wait_states' lock exclusively for the given time. */
Datum
qzws_test_hold_lock(PG_FUNCTION_ARGS)
{
	/*
	 * Only the postmaster can find a lock by its tranche's name on a server
	 * that executes its children anew, so find the module's shared structure
	 * instead, which holds the lock.
	 */
	WaitStatesShared *shared;
	bool		found;
	LWLock	   *lock;
	double		seconds = PG_GETARG_FLOAT8(0);
	instr_time	start;

	LWLockAcquire(AddinShmemInitLock, LW_EXCLUSIVE);
	shared = ShmemInitStruct("qz_wait_states", sizeof(*shared), &found);
	LWLockRelease(AddinShmemInitLock);
	if (!found)
		elog(ERROR, "qz_wait_states is not loaded");
	lock = shared->lock;

	LWLockAcquire(lock, LW_EXCLUSIVE);
	/* a signal (a timer's alarm, say) ends a pg_usleep early: sleep on */
	INSTR_TIME_SET_CURRENT(start);
	for (;;)
	{
		instr_time	now;
		double		left;

		INSTR_TIME_SET_CURRENT(now);
		INSTR_TIME_SUBTRACT(now, start);
		left = seconds - INSTR_TIME_GET_DOUBLE(now);
		if (left <= 0)
			break;
		pg_usleep((long) (left * 1000000.0) + 1);
	}
	LWLockRelease(lock);
	PG_RETURN_VOID();
}

/* This process's calls of this module's hooks, and those without a PGPROC */
Datum
qzws_test_hook_calls(PG_FUNCTION_ARGS)
{
	TupleDesc	tupdesc;
	Datum		values[7];
	bool		nulls[7] = {0};

	if (get_call_result_type(fcinfo, NULL, &tupdesc) != TYPEFUNC_COMPOSITE)
		elog(ERROR, "return type must be a row type");

	values[0] = Int64GetDatum((int64) local_calls.start);
	values[1] = Int64GetDatum((int64) local_calls.end);
	values[2] = Int64GetDatum((int64) local_calls.flush);
	values[3] = Int64GetDatum((int64) local_calls.last_start_arg);
	values[4] = BoolGetDatum(local_calls.last_flush_nowait);
	if (shared_calls)
	{
		values[5] = Int64GetDatum((int64) pg_atomic_read_u64(&shared_calls->noslot_start));
		values[6] = Int64GetDatum((int64) pg_atomic_read_u64(&shared_calls->noslot_end));
	}
	else
		nulls[5] = nulls[6] = true;

	PG_RETURN_DATUM(HeapTupleGetDatum(heap_form_tuple(tupdesc, values, nulls)));
}

/*
 * The code of a wait event named for this server run, as extensions name
 * them: a custom event of class Extension or InjectionPoint, registered for
 * the whole server, or an LWLock tranche made and named in this process.
 */
Datum
qzws_test_register_event(PG_FUNCTION_ARGS)
{
	char	   *name = text_to_cstring(PG_GETARG_TEXT_PP(0));
	char	   *class = text_to_cstring(PG_GETARG_TEXT_PP(1));
	int			tranche;

	if (strcmp(class, "Extension") == 0)
		PG_RETURN_INT64((int64) WaitEventExtensionNew(name));
	if (strcmp(class, "InjectionPoint") == 0)
		PG_RETURN_INT64((int64) WaitEventInjectionPointNew(name));
	if (strcmp(class, "LWLock") != 0)
		elog(ERROR, "unknown wait event class \"%s\"", class);

	/* the server keeps the name's address for the process's life */
	tranche = LWLockNewTrancheId();
	LWLockRegisterTranche(tranche, MemoryContextStrdup(TopMemoryContext, name));
	PG_RETURN_INT64((int64) (PG_WAIT_LWLOCK | (uint32) tranche));
}

/* Whose function a hook holds: none, this module's own, or another's */
static Datum
hook_owner(const void *hook, const void *own)
{
	if (hook == NULL)
		return CStringGetTextDatum("none");
	return CStringGetTextDatum(hook == own ? "qzws_test" : "other");
}

/*
 * The holders of the five hooks that qz_wait_states installs, as this
 * process sees them: shows whether a module loaded later replaced them.
 */
Datum
qzws_test_hooks(PG_FUNCTION_ARGS)
{
	TupleDesc	tupdesc;
	Datum		values[5];
	bool		nulls[5] = {0};

	if (get_call_result_type(fcinfo, NULL, &tupdesc) != TYPEFUNC_COMPOSITE)
		elog(ERROR, "return type must be a row type");

	values[0] = hook_owner((const void *) shmem_request_hook,
						   (const void *) test_shmem_request);
	values[1] = hook_owner((const void *) shmem_startup_hook,
						   (const void *) test_shmem_startup);
	values[2] = hook_owner((const void *) pgstat_wait_start_hook,
						   (const void *) test_wait_start);
	values[3] = hook_owner((const void *) pgstat_wait_end_hook,
						   (const void *) test_wait_end);
	values[4] = hook_owner((const void *) pgstat_wait_flush_hook,
						   (const void *) test_wait_flush);

	PG_RETURN_DATUM(HeapTupleGetDatum(heap_form_tuple(tupdesc, values, nulls)));
}

/*
 * A background worker whose first wait is the given code, reported inside a
 * critical section, as a WAL write would; it exits at once, publishing it.
 */
void
qzws_test_crit_worker_main(Datum arg)
{
	START_CRIT_SECTION();
	pgstat_report_wait_start(DatumGetUInt32(arg));
	pgstat_report_wait_end();
	END_CRIT_SECTION();
}

/* Start that worker and wait until it has exited. */
Datum
qzws_test_first_wait_in_crit_section(PG_FUNCTION_ARGS)
{
	BackgroundWorker worker = {0};
	BackgroundWorkerHandle *handle;
	pid_t		pid;

	worker.bgw_flags = BGWORKER_SHMEM_ACCESS;
	worker.bgw_start_time = BgWorkerStart_ConsistentState;
	worker.bgw_restart_time = BGW_NEVER_RESTART;
	strlcpy(worker.bgw_library_name, "qzws_test", BGW_MAXLEN);
	strlcpy(worker.bgw_function_name, "qzws_test_crit_worker_main", BGW_MAXLEN);
	strlcpy(worker.bgw_name, "qzws_test first wait", BGW_MAXLEN);
	strlcpy(worker.bgw_type, "qzws_test first wait", BGW_MAXLEN);
	worker.bgw_main_arg = UInt32GetDatum((uint32) PG_GETARG_INT64(0));
	worker.bgw_notify_pid = MyProcPid;

	if (!RegisterDynamicBackgroundWorker(&worker, &handle))
		elog(ERROR, "could not register background worker");
	if (WaitForBackgroundWorkerStartup(handle, &pid) != BGWH_STARTED)
		elog(ERROR, "could not start background worker");
	if (WaitForBackgroundWorkerShutdown(handle) != BGWH_STOPPED)
		elog(ERROR, "background worker did not stop");
	PG_RETURN_VOID();
}

/*
 * Callback of the injection point "qz-wait-states-clocksource": the name of
 * the kernel's clock source that the module read, replaced by the one the
 * test chose.  The module's buffer holds 64 bytes.
 */
void
qzws_test_clocksource(const char *name, const void *private_data, void *arg)
{
	strlcpy((char *) arg, (const char *) private_data, 64);
}

/* From now on, in every process, the module reads this clock source. */
Datum
qzws_test_fake_clocksource(PG_FUNCTION_ARGS)
{
#ifdef USE_INJECTION_POINTS
	char	   *source = text_to_cstring(PG_GETARG_TEXT_PP(0));

	InjectionPointAttach("qz-wait-states-clocksource", "qzws_test",
						 "qzws_test_clocksource", source, strlen(source) + 1);
	PG_RETURN_BOOL(true);
#else
	PG_RETURN_BOOL(false);
#endif
}
