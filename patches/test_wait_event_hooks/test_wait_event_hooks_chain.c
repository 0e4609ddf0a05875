/*--------------------------------------------------------------------------
 *
 * test_wait_event_hooks_chain.c
 *		A second module chaining the wait event hooks: test_wait_event_hooks
 *		again, with its own name, settings, lock and shared memory.
 *
 * Portions Copyright (c) 1996-2025, PostgreSQL Global Development Group
 * Portions Copyright (c) 1994, Regents of the University of California
 *
 * IDENTIFICATION
 *		src/test/modules/test_wait_event_hooks/test_wait_event_hooks_chain.c
 *
 * -------------------------------------------------------------------------
 */

#define TWEH_NAME "test_wait_event_hooks_chain"

#include "test_wait_event_hooks.c"
