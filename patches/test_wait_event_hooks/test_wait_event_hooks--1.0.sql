/* src/test/modules/test_wait_event_hooks/test_wait_event_hooks--1.0.sql */

-- complain if script is sourced in psql, rather than via CREATE EXTENSION
\echo Use "CREATE EXTENSION test_wait_event_hooks" to load this file. \quit

--
-- The counts that processes published with their flushes, per process and
-- wait event.
--
CREATE FUNCTION test_wait_event_hooks_events(
    OUT pid int4,
    OUT backend_type text,
    OUT wait_event_type text,
    OUT wait_event text,
    OUT starts int8,
    OUT ends int8)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'test_wait_event_hooks_events'
LANGUAGE C STRICT PARALLEL RESTRICTED;

--
-- What processes counted of themselves: calls of the flush hook while
-- running (with nowait = true and false) and at exit, nowait flushes that
-- found the module's lock taken, and breaches of the pairing of starts and
-- ends.  A row with pid 0 counts rows the full tables dropped.
--
CREATE FUNCTION test_wait_event_hooks_processes(
    OUT pid int4,
    OUT backend_type text,
    OUT flushes int8,
    OUT waiting_flushes int8,
    OUT exit_flushes int8,
    OUT busy int8,
    OUT code_mismatches int8,
    OUT unpaired_ends int8,
    OUT restarts int8,
    OUT dropped int8)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'test_wait_event_hooks_processes'
LANGUAGE C STRICT PARALLEL RESTRICTED;

--
-- The counts of the calling process that no flush has published yet.
--
CREATE FUNCTION test_wait_event_hooks_pending(
    OUT wait_event_type text,
    OUT wait_event text,
    OUT starts int8,
    OUT ends int8)
RETURNS SETOF record
AS 'MODULE_PATHNAME', 'test_wait_event_hooks_pending'
LANGUAGE C STRICT PARALLEL RESTRICTED;

CREATE FUNCTION test_wait_event_hooks_new_event(name text)
RETURNS int8
AS 'MODULE_PATHNAME', 'test_wait_event_hooks_new_event'
LANGUAGE C STRICT PARALLEL UNSAFE;

CREATE FUNCTION test_wait_event_hooks_wait(code int8, ms int4 DEFAULT 0)
RETURNS void
AS 'MODULE_PATHNAME', 'test_wait_event_hooks_wait'
LANGUAGE C STRICT PARALLEL UNSAFE;

CREATE FUNCTION test_wait_event_hooks_hold_lock(ms int4)
RETURNS void
AS 'MODULE_PATHNAME', 'test_wait_event_hooks_hold_lock'
LANGUAGE C STRICT PARALLEL UNSAFE;

CREATE FUNCTION test_wait_event_hooks_reset()
RETURNS void
AS 'MODULE_PATHNAME', 'test_wait_event_hooks_reset'
LANGUAGE C STRICT PARALLEL UNSAFE;
