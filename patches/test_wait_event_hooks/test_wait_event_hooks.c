/*--------------------------------------------------------------------------
 *
 * test_wait_event_hooks.c
 *		Test module for the wait event hooks.
 *
 * The start and end hooks count the waits of the process, per wait event,
 * in a table of its own, without locks or allocations, and note any breach
 * of the pairing that the server promises: a start while a wait is under
 * way, an end without a start, a code that differs from the one the server
 * reports.  The flush hook copies those counts into a table in shared
 * memory under the module's lock, taking it conditionally when told not to
 * wait, and counts its own calls per process: while the process runs, with
 * and without nowait, and at exit.  SQL functions read the shared table
 * and this process's unpublished counts.
 *
 * The module also serves as the second of two modules chaining the hooks:
 * test_wait_event_hooks_chain.c builds this file again under another name.
 *
 * Portions Copyright (c) 1996-2025, PostgreSQL Global Development Group
 * Portions Copyright (c) 1994, Regents of the University of California
 *
 * IDENTIFICATION
 *		src/test/modules/test_wait_event_hooks/test_wait_event_hooks.c
 *
 * -------------------------------------------------------------------------
 */

#include "postgres.h"

#include "fmgr.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "storage/ipc.h"
#include "storage/lwlock.h"
#include "storage/shmem.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/tuplestore.h"
#include "utils/wait_event.h"

#ifndef TWEH_NAME
#define TWEH_NAME "test_wait_event_hooks"
#endif

PG_MODULE_MAGIC_EXT(
					.name = TWEH_NAME,
					.version = PG_VERSION
);

PG_FUNCTION_INFO_V1(test_wait_event_hooks_events);
PG_FUNCTION_INFO_V1(test_wait_event_hooks_processes);
PG_FUNCTION_INFO_V1(test_wait_event_hooks_pending);
PG_FUNCTION_INFO_V1(test_wait_event_hooks_new_event);
PG_FUNCTION_INFO_V1(test_wait_event_hooks_wait);
PG_FUNCTION_INFO_V1(test_wait_event_hooks_hold_lock);
PG_FUNCTION_INFO_V1(test_wait_event_hooks_reset);

/* Wait events a process counts between flushes; more are dropped */
#define LOCAL_EVENTS	256

/* Rows of the shared tables; more are dropped */
#define SHARED_EVENTS	4096
#define SHARED_PROCESSES	512

typedef struct EventCount
{
	int			pid;
	BackendType backend_type;
	uint32		wait_event_info;
	bool		used;
	uint64		starts;
	uint64		ends;
} EventCount;

/* What a process counts of its own, besides its waits */
typedef struct ProcessCounts
{
	uint64		flushes;		/* while running, nowait = true */
	uint64		waiting_flushes;	/* while running, nowait = false */
	uint64		exit_flushes;
	uint64		busy;			/* nowait flushes that found the lock taken */
	uint64		code_mismatches;
	uint64		unpaired_ends;
	uint64		restarts;		/* starts while a wait was under way */
	uint64		dropped;		/* counts lost to a full table */
} ProcessCounts;

typedef struct ProcessRow
{
	int			pid;
	BackendType backend_type;
	bool		used;
	ProcessCounts counts;
} ProcessRow;

typedef struct TwehSharedState
{
	LWLock	   *lock;			/* protects everything below */
	uint64		dropped;		/* rows that found no free slot */
	EventCount	events[SHARED_EVENTS];
	ProcessRow	processes[SHARED_PROCESSES];
} TwehSharedState;

static TwehSharedState *tweh_state = NULL;

/*
 * The counts of this process.  local_pid tells whose they are: children of
 * the postmaster inherit its counts, and start afresh.
 */
static int	local_pid = 0;
static EventCount local_events[LOCAL_EVENTS];
static ProcessCounts local_counts;
static bool in_wait = false;
static uint32 current_wait = 0;

static bool log_exit_flushes = false;

static shmem_request_hook_type prev_shmem_request_hook = NULL;
static shmem_startup_hook_type prev_shmem_startup_hook = NULL;
static pgstat_wait_start_hook_type prev_wait_start_hook = NULL;
static pgstat_wait_end_hook_type prev_wait_end_hook = NULL;
static pgstat_wait_flush_hook_type prev_wait_flush_hook = NULL;

static inline uint32
slot_hash(int pid, uint32 wait_event_info)
{
	return ((uint32) pid * 0x9E3779B1) ^ (wait_event_info * 0x85EBCA6B);
}

static inline void
local_check_owner(void)
{
	if (unlikely(local_pid != MyProcPid))
	{
		memset(local_events, 0, sizeof(local_events));
		memset(&local_counts, 0, sizeof(local_counts));
		in_wait = false;
		local_pid = MyProcPid;
	}
}

/* The local slot of a wait event, NULL if the table is full */
static EventCount *
local_slot(uint32 wait_event_info)
{
	uint32		h = slot_hash(0, wait_event_info);

	for (int i = 0; i < LOCAL_EVENTS; i++)
	{
		EventCount *e = &local_events[(h + i) % LOCAL_EVENTS];

		if (!e->used)
		{
			e->used = true;
			e->wait_event_info = wait_event_info;
			return e;
		}
		if (e->wait_event_info == wait_event_info)
			return e;
	}
	return NULL;
}

static void
tweh_wait_start(uint32 wait_event_info)
{
	EventCount *e;

	if (prev_wait_start_hook)
		prev_wait_start_hook(wait_event_info);

	local_check_owner();

	/* The server stores the code before calling the hook */
	if (*my_wait_event_info != wait_event_info)
		local_counts.code_mismatches++;
	if (in_wait)
		local_counts.restarts++;
	in_wait = true;
	current_wait = wait_event_info;

	if ((e = local_slot(wait_event_info)) != NULL)
		e->starts++;
	else
		local_counts.dropped++;
}

static void
tweh_wait_end(void)
{
	EventCount *e;

	if (prev_wait_end_hook)
		prev_wait_end_hook();

	local_check_owner();

	if (!in_wait)
	{
		local_counts.unpaired_ends++;
		return;
	}
	in_wait = false;

	/* ... and clears it after calling the hook */
	if (*my_wait_event_info != current_wait)
		local_counts.code_mismatches++;

	if ((e = local_slot(current_wait)) != NULL)
		e->ends++;
	else
		local_counts.dropped++;
}

/* The shared event row of (pid, wait event), NULL if the table is full */
static EventCount *
shared_event_slot(uint32 wait_event_info)
{
	uint32		h = slot_hash(MyProcPid, wait_event_info);

	for (int i = 0; i < SHARED_EVENTS; i++)
	{
		EventCount *e = &tweh_state->events[(h + i) % SHARED_EVENTS];

		if (!e->used)
		{
			e->used = true;
			e->pid = MyProcPid;
			e->backend_type = MyBackendType;
			e->wait_event_info = wait_event_info;
			return e;
		}
		if (e->pid == MyProcPid && e->wait_event_info == wait_event_info)
			return e;
	}
	return NULL;
}

static ProcessRow *
shared_process_slot(void)
{
	uint32		h = slot_hash(MyProcPid, 0);

	for (int i = 0; i < SHARED_PROCESSES; i++)
	{
		ProcessRow *p = &tweh_state->processes[(h + i) % SHARED_PROCESSES];

		if (!p->used)
		{
			p->used = true;
			p->pid = MyProcPid;
			p->backend_type = MyBackendType;
			return p;
		}
		if (p->pid == MyProcPid)
			return p;
	}
	return NULL;
}

/*
 * Publish this process's counts.  With nowait, give up if the lock is
 * taken and report that data is still pending.
 */
static bool
tweh_wait_flush(bool nowait)
{
	bool		pending = false;
	bool		exiting = proc_exit_inprogress;
	ProcessRow *p;

	if (prev_wait_flush_hook)
		pending = prev_wait_flush_hook(nowait);

	if (tweh_state == NULL)
		return pending;

	local_check_owner();

	if (exiting)
		local_counts.exit_flushes++;
	else if (nowait)
		local_counts.flushes++;
	else
		local_counts.waiting_flushes++;

	if (nowait)
	{
		if (!LWLockConditionalAcquire(tweh_state->lock, LW_EXCLUSIVE))
		{
			local_counts.busy++;
			return true;
		}
	}
	else
		LWLockAcquire(tweh_state->lock, LW_EXCLUSIVE);

	for (int i = 0; i < LOCAL_EVENTS; i++)
	{
		EventCount *l = &local_events[i];
		EventCount *e;

		if (!l->used || (l->starts == 0 && l->ends == 0))
			continue;
		if ((e = shared_event_slot(l->wait_event_info)) == NULL)
		{
			tweh_state->dropped++;
			continue;
		}
		e->starts += l->starts;
		e->ends += l->ends;
		l->starts = l->ends = 0;
	}

	if ((p = shared_process_slot()) != NULL)
	{
		p->counts.flushes += local_counts.flushes;
		p->counts.waiting_flushes += local_counts.waiting_flushes;
		p->counts.exit_flushes += local_counts.exit_flushes;
		p->counts.busy += local_counts.busy;
		p->counts.code_mismatches += local_counts.code_mismatches;
		p->counts.unpaired_ends += local_counts.unpaired_ends;
		p->counts.restarts += local_counts.restarts;
		p->counts.dropped += local_counts.dropped;
		memset(&local_counts, 0, sizeof(local_counts));
	}
	else
		tweh_state->dropped++;

	LWLockRelease(tweh_state->lock);

	if (exiting && log_exit_flushes)
		ereport(LOG,
				(errmsg("%s: exit flush in %s with nowait = %s",
						TWEH_NAME, GetBackendTypeDesc(MyBackendType),
						nowait ? "true" : "false")));

	return pending;
}

static void
tweh_shmem_request(void)
{
	if (prev_shmem_request_hook)
		prev_shmem_request_hook();

	RequestAddinShmemSpace(sizeof(TwehSharedState));
	RequestNamedLWLockTranche(TWEH_NAME, 1);
}

static void
tweh_shmem_startup(void)
{
	bool		found;

	if (prev_shmem_startup_hook)
		prev_shmem_startup_hook();

	LWLockAcquire(AddinShmemInitLock, LW_EXCLUSIVE);
	tweh_state = ShmemInitStruct(TWEH_NAME, sizeof(TwehSharedState), &found);
	if (!found)
	{
		memset(tweh_state, 0, sizeof(TwehSharedState));
		tweh_state->lock = &(GetNamedLWLockTranche(TWEH_NAME))->lock;
	}
	LWLockRelease(AddinShmemInitLock);
}

void
_PG_init(void)
{
	/* The hooks must be in place in every process, from its start */
	if (!process_shared_preload_libraries_in_progress)
		return;

	DefineCustomBoolVariable(TWEH_NAME ".log_exit_flushes",
							 "Logs the flushes of processes that exit.",
							 NULL,
							 &log_exit_flushes,
							 false,
							 PGC_SIGHUP,
							 0,
							 NULL, NULL, NULL);
	MarkGUCPrefixReserved(TWEH_NAME);

	prev_shmem_request_hook = shmem_request_hook;
	shmem_request_hook = tweh_shmem_request;
	prev_shmem_startup_hook = shmem_startup_hook;
	shmem_startup_hook = tweh_shmem_startup;
	prev_wait_start_hook = pgstat_wait_start_hook;
	pgstat_wait_start_hook = tweh_wait_start;
	prev_wait_end_hook = pgstat_wait_end_hook;
	pgstat_wait_end_hook = tweh_wait_end;
	prev_wait_flush_hook = pgstat_wait_flush_hook;
	pgstat_wait_flush_hook = tweh_wait_flush;
}

static void
check_loaded(void)
{
	if (tweh_state == NULL)
		ereport(ERROR,
				(errcode(ERRCODE_OBJECT_NOT_IN_PREREQUISITE_STATE),
				 errmsg("%s must be loaded via \"shared_preload_libraries\"",
						TWEH_NAME)));
}

static void
put_event_row(ReturnSetInfo *rsinfo, const EventCount *e, bool with_process)
{
	Datum		values[6];
	bool		nulls[6] = {0};
	const char *type = pgstat_get_wait_event_type(e->wait_event_info);
	const char *name = pgstat_get_wait_event(e->wait_event_info);
	int			i = 0;

	if (with_process)
	{
		values[i++] = Int32GetDatum(e->pid);
		values[i++] = CStringGetTextDatum(GetBackendTypeDesc(e->backend_type));
	}
	if (type)
		values[i++] = CStringGetTextDatum(type);
	else
		nulls[i++] = true;
	if (name)
		values[i++] = CStringGetTextDatum(name);
	else
		nulls[i++] = true;
	values[i++] = Int64GetDatum((int64) e->starts);
	values[i++] = Int64GetDatum((int64) e->ends);
	tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
}

/*
 * The published counts of every process, per wait event.  Names are looked
 * up in a copy, outside the lock.
 */
Datum
test_wait_event_hooks_events(PG_FUNCTION_ARGS)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	EventCount *copy;
	int			n = 0;

	check_loaded();
	InitMaterializedSRF(fcinfo, 0);

	copy = palloc(sizeof(tweh_state->events));
	LWLockAcquire(tweh_state->lock, LW_SHARED);
	for (int i = 0; i < SHARED_EVENTS; i++)
		if (tweh_state->events[i].used)
			copy[n++] = tweh_state->events[i];
	LWLockRelease(tweh_state->lock);

	for (int i = 0; i < n; i++)
		put_event_row(rsinfo, &copy[i], true);

	return (Datum) 0;
}

/*
 * The published counts of every process about itself.  A row with pid 0
 * counts what the full tables dropped.
 */
Datum
test_wait_event_hooks_processes(PG_FUNCTION_ARGS)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;

	check_loaded();
	InitMaterializedSRF(fcinfo, 0);

	LWLockAcquire(tweh_state->lock, LW_SHARED);
	for (int i = 0; i < SHARED_PROCESSES; i++)
	{
		ProcessRow *p = &tweh_state->processes[i];
		Datum		values[10];
		bool		nulls[10] = {0};

		if (!p->used)
			continue;
		values[0] = Int32GetDatum(p->pid);
		values[1] = CStringGetTextDatum(GetBackendTypeDesc(p->backend_type));
		values[2] = Int64GetDatum((int64) p->counts.flushes);
		values[3] = Int64GetDatum((int64) p->counts.waiting_flushes);
		values[4] = Int64GetDatum((int64) p->counts.exit_flushes);
		values[5] = Int64GetDatum((int64) p->counts.busy);
		values[6] = Int64GetDatum((int64) p->counts.code_mismatches);
		values[7] = Int64GetDatum((int64) p->counts.unpaired_ends);
		values[8] = Int64GetDatum((int64) p->counts.restarts);
		values[9] = Int64GetDatum((int64) p->counts.dropped);
		tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
	}
	if (tweh_state->dropped > 0)
	{
		Datum		values[10] = {0};
		bool		nulls[10] = {0};

		nulls[1] = true;
		values[9] = Int64GetDatum((int64) tweh_state->dropped);
		tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
	}
	LWLockRelease(tweh_state->lock);

	return (Datum) 0;
}

/*
 * This process's counts not yet published.
 */
Datum
test_wait_event_hooks_pending(PG_FUNCTION_ARGS)
{
	ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
	EventCount *copy;
	int			n = 0;

	check_loaded();
	InitMaterializedSRF(fcinfo, 0);

	/* a copy: looking up names can wait, and count into the table */
	copy = palloc(sizeof(local_events));
	for (int i = 0; i < LOCAL_EVENTS; i++)
		if (local_events[i].used &&
			(local_events[i].starts > 0 || local_events[i].ends > 0))
			copy[n++] = local_events[i];

	for (int i = 0; i < n; i++)
		put_event_row(rsinfo, &copy[i], false);

	return (Datum) 0;
}

/*
 * A wait event of class Extension, to wait on with test_wait_event_hooks_wait
 */
Datum
test_wait_event_hooks_new_event(PG_FUNCTION_ARGS)
{
	char	   *name = text_to_cstring(PG_GETARG_TEXT_PP(0));

	PG_RETURN_INT64((int64) WaitEventExtensionNew(name));
}

/*
 * Report a wait with the given code, sleeping for the given number of
 * milliseconds in between.
 */
Datum
test_wait_event_hooks_wait(PG_FUNCTION_ARGS)
{
	int64		code = PG_GETARG_INT64(0);
	int32		ms = PG_GETARG_INT32(1);

	if (code < 0 || code > PG_UINT32_MAX)
		ereport(ERROR,
				(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
				 errmsg("wait event code %" PRId64 " is out of range", code)));

	pgstat_report_wait_start((uint32) code);
	if (ms > 0)
		pg_usleep(ms * 1000L);
	pgstat_report_wait_end();

	PG_RETURN_VOID();
}

/*
 * Hold the module's lock for the given number of milliseconds, so that
 * flushes find it taken.
 */
Datum
test_wait_event_hooks_hold_lock(PG_FUNCTION_ARGS)
{
	int32		ms = PG_GETARG_INT32(0);

	check_loaded();

	LWLockAcquire(tweh_state->lock, LW_EXCLUSIVE);
	pg_usleep(ms * 1000L);
	LWLockRelease(tweh_state->lock);

	PG_RETURN_VOID();
}

/*
 * Empty the shared tables.
 */
Datum
test_wait_event_hooks_reset(PG_FUNCTION_ARGS)
{
	check_loaded();

	LWLockAcquire(tweh_state->lock, LW_EXCLUSIVE);
	tweh_state->dropped = 0;
	memset(tweh_state->events, 0, sizeof(tweh_state->events));
	memset(tweh_state->processes, 0, sizeof(tweh_state->processes));
	LWLockRelease(tweh_state->lock);

	PG_RETURN_VOID();
}
