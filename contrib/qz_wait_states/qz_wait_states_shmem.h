/*-------------------------------------------------------------------------
 *
 * qz_wait_states_shmem.h
 *		Layout of the shared structure "qz_wait_states".
 *
 * Plain C, so that the test helper, which finds the module's lock through
 * this structure, compiles the same layout as the module.  Include it after
 * postgres.h and storage/lwlock.h.
 *
 * contrib/qz_wait_states/qz_wait_states_shmem.h
 *
 *-------------------------------------------------------------------------
 */
#ifndef QZ_WAIT_STATES_SHMEM_H
#define QZ_WAIT_STATES_SHMEM_H

#include "port/atomics.h"

/* Shared state, found by the name "qz_wait_states" */
typedef struct WaitStatesShared
{
	LWLock	   *lock;			/* protects the shared table, dealloc and
								 * stats_reset */
	int64		dealloc;		/* eviction passes since the last reset */
	TimestampTz stats_reset;	/* last reset, or the server's start */

	/*
	 * Waits lost since the last reset: not merged because the lock stayed
	 * busy at a process's exit, or not counted because the process's table
	 * could not get storage for their record.  Atomic: it is counted
	 * exactly when that happens, without a lock.
	 */
	pg_atomic_uint64 dropped;

	/*
	 * The time-stamp counter's fate (timer.cpp): when the kernel's clock
	 * source was last checked, in the server's timestamps, and whether it
	 * has left tsc, after which every process times with the system clock.
	 */
	pg_atomic_uint64 tsc_checked_at;
	pg_atomic_uint32 tsc_abandoned;
} WaitStatesShared;

#endif							/* QZ_WAIT_STATES_SHMEM_H */
