/*-------------------------------------------------------------------------
 *
 * qzws_hooks_version.c
 *		Test-only library: listed before qz_wait_states in
 *		shared_preload_libraries, it makes the running server announce
 *		another version of its wait-event hooks, as a server built with
 *		another variant of the hooks patch would.
 *
 *-------------------------------------------------------------------------
 */
#include "postgres.h"

#include "fmgr.h"
#include "utils/wait_event_hooks.h"

PG_MODULE_MAGIC;

void
_PG_init(void)
{
	pgstat_wait_hooks_version += 1000;
}
