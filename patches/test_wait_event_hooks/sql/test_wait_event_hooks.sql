CREATE EXTENSION test_wait_event_hooks;

--
-- The hooks get the code that the server reports, and a start and an end
-- for every wait.  Nothing flushes the counts while a statement runs, so a
-- function that waits and then reads what is pending sees all its waits.
--
CREATE FUNCTION wait_then_pending(code int8, n int4)
RETURNS SETOF record
LANGUAGE plpgsql AS $$
BEGIN
  PERFORM test_wait_event_hooks_wait(code) FROM generate_series(1, n);
  RETURN QUERY SELECT * FROM test_wait_event_hooks_pending();
END
$$;
SELECT test_wait_event_hooks_new_event('TestWaitEventHooks') AS ev \gset
SELECT wait_event_type, wait_event, starts, ends
  FROM wait_then_pending(:ev, 3)
    AS p(wait_event_type text, wait_event text, starts int8, ends int8)
 WHERE wait_event = 'TestWaitEventHooks';

-- An explicitly requested flush publishes them, under the process's pid
-- and backend type, and lets the hook wait for its lock.
SELECT pg_stat_force_next_flush();
SELECT backend_type, wait_event_type, wait_event, starts, ends
  FROM test_wait_event_hooks_events()
 WHERE pid = pg_backend_pid() AND wait_event = 'TestWaitEventHooks';
SELECT count(*) AS still_pending
  FROM test_wait_event_hooks_pending() WHERE wait_event = 'TestWaitEventHooks';
SELECT backend_type, flushes > 0 AS flushed_without_waiting,
       waiting_flushes > 0 AS flushed_waiting, exit_flushes, busy,
       code_mismatches, restarts
  FROM test_wait_event_hooks_processes() WHERE pid = pg_backend_pid();

--
-- A built-in wait, cut short by an error: it still ends, and the end
-- that error recovery reports on its own comes with no start.
--
SELECT unpaired_ends AS unpaired_ends_before
  FROM test_wait_event_hooks_processes() WHERE pid = pg_backend_pid() \gset
SET statement_timeout = '100ms';
SELECT pg_sleep(10);
RESET statement_timeout;
SELECT pg_stat_force_next_flush();
SELECT wait_event_type, wait_event, starts, ends
  FROM test_wait_event_hooks_events()
 WHERE pid = pg_backend_pid() AND wait_event = 'PgSleep';
SELECT unpaired_ends > :unpaired_ends_before AS error_recovery_ended_a_wait,
       code_mismatches, restarts
  FROM test_wait_event_hooks_processes() WHERE pid = pg_backend_pid();

-- A code out of range is refused
SELECT test_wait_event_hooks_wait(-1);
SELECT test_wait_event_hooks_wait(4294967296);

SELECT test_wait_event_hooks_reset();
SELECT count(*) FROM test_wait_event_hooks_events() WHERE pid = pg_backend_pid();

DROP FUNCTION wait_then_pending;
DROP EXTENSION test_wait_event_hooks;
