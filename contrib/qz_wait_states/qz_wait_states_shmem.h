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

/* Shared state, found by the name "qz_wait_states" */
typedef struct WaitStatesShared
{
	LWLock	   *lock;			/* protects the shared table and the fields
								 * below */
	int64		dealloc;		/* eviction passes since the last reset */
	int64		dropped;		/* waits not merged because the lock stayed
								 * busy, since the last reset */
	TimestampTz stats_reset;	/* last reset, or the server's start */
} WaitStatesShared;

#endif							/* QZ_WAIT_STATES_SHMEM_H */
