--
-- qz_wait_states, preloaded through shared_preload_libraries
--
CREATE EXTENSION qz_wait_states;
CREATE EXTENSION qzws_test;

-- settings
SELECT name, setting, min_val, max_val, context, short_desc
  FROM pg_settings WHERE name LIKE 'qz_wait_states.%' ORDER BY name;
SET qz_wait_states.max = 200;
SET qz_wait_states.save = off;
SET qz_wait_states.other = 1;
-- query ids are computed although compute_query_id is left at auto
SHOW compute_query_id;

--
-- A known wait, read from the process's own table.  Inside a transaction
-- block nothing is flushed between statements.
--
BEGIN;
SELECT pg_sleep(0.2),
       (SELECT query_id FROM pg_stat_activity WHERE pid = pg_backend_pid()) AS sleep_qid
\gset
-- (pg_sleep waits again if its latch is set early, so one or more waits)
SELECT queryid = :sleep_qid AS statement_queryid, wait_event_type, wait_event,
       calls >= 1 AS waited,
       total_time >= 200 AND total_time < 5000 AS about_200ms,
       min_time <= max_time AND max_time <= total_time AS min_max,
       first_seen <= max_time_at AS ordered_timestamps,
       max_time_at BETWEEN now() AND clock_timestamp() AS seen_in_statement
  FROM qz_wait_states_backend_data() WHERE wait_event = 'PgSleep';
COMMIT;

-- after a flush it is in the shared table, with the backend type
SELECT pg_stat_force_next_flush();
SELECT backend_type, wait_event_type, wait_event, calls >= 1 AS waited
  FROM qz_wait_states_data() WHERE queryid = :sleep_qid AND wait_event = 'PgSleep';
-- and no longer pending in the process
SELECT count(*) FROM qz_wait_states_backend_data() WHERE wait_event = 'PgSleep';

--
-- How starts and ends become records.  Each case waits on its own custom
-- wait event, so that its records can be told apart.
--
CREATE TEMP TABLE ev AS
  SELECT name, qzws_test_register_event(name) AS code
    FROM unnest(ARRAY['two_starts_first', 'two_starts_second', 'no_start',
                      'zero_length', 'many', 'in_query', 'max_first',
                      'max_rises']) AS name;
SELECT code AS ev_first FROM ev WHERE name = 'two_starts_first' \gset
SELECT code AS ev_second FROM ev WHERE name = 'two_starts_second' \gset
SELECT code AS ev_many FROM ev WHERE name = 'many' \gset
SELECT code AS ev_query FROM ev WHERE name = 'in_query' \gset
SELECT code AS ev_max_first FROM ev WHERE name = 'max_first' \gset
SELECT code AS ev_max_rises FROM ev WHERE name = 'max_rises' \gset

-- Waits between statements (ClientRead) would replace an unfinished start,
-- so each case runs in one statement, its calls in target-list order.
BEGIN;
-- a second start replaces the first: one wait, with the second code and
-- start time; a further end with no start records nothing
SELECT qzws_test_start(:ev_first, 50), qzws_test_start(:ev_second),
       qzws_test_end(), qzws_test_end();
-- a start with code 0 leaves nothing to record
SELECT qzws_test_start(0), qzws_test_end();
-- many waits of no length are all counted
SELECT qzws_test_wait(:ev_many, 1000);
-- the same event under two query ids makes two records
SELECT qzws_test_wait(:ev_query);
SELECT 1 AS other_query FROM qzws_test_wait(:ev_query);
SELECT wait_event_type, wait_event, calls,
       min_time >= 0 AND min_time <= max_time AS ordered,
       CASE wait_event WHEN 'two_starts_second' THEN total_time < 50 END AS second_start_time
  FROM qz_wait_states_backend_data()
 WHERE wait_event IN (SELECT name FROM ev)
 ORDER BY wait_event, queryid;
SELECT count(DISTINCT queryid) AS in_query_ids
  FROM qz_wait_states_backend_data() WHERE wait_event = 'in_query';
SELECT count(*) AS unnamed FROM qz_wait_states_backend_data() WHERE wait_event_type IS NULL;
-- the time of the maximum is that of the wait that set it: shorter waits
-- after the longest leave it at the first wait's, a longer one moves it
SELECT qzws_test_wait(:ev_max_first, 1, 20), qzws_test_wait(:ev_max_first, 5),
       qzws_test_wait(:ev_max_rises), qzws_test_wait(:ev_max_rises, 1, 20);
SELECT wait_event, calls, max_time >= 20 AS long_max,
       CASE WHEN max_time_at = first_seen THEN 'first' WHEN max_time_at > first_seen THEN 'later' END AS max_time_at
  FROM qz_wait_states_backend_data()
 WHERE wait_event IN ('max_first', 'max_rises') ORDER BY wait_event;
COMMIT;

--
-- An LWLock tranche that no process of this server run has named: the
-- server calls it "extension".
--
BEGIN;
SELECT qzws_test_wait((x'01000000'::int | 4000)::bigint);
SELECT wait_event_type, wait_event, calls
  FROM qz_wait_states_backend_data() WHERE wait_event_type = 'LWLock' AND wait_event = 'extension';
COMMIT;
SELECT pg_stat_force_next_flush();
SELECT wait_event_type, wait_event, calls
  FROM qz_wait_states_data() WHERE wait_event_type = 'LWLock' AND wait_event = 'extension';

--
-- Reset empties the shared table; waits still pending in this session come
-- back with its next flush.  (Other client backends do not run here.)
--
BEGIN;
SELECT qz_wait_states_reset();
SELECT count(*) FROM qz_wait_states_data() WHERE backend_type = 'client backend';
SELECT pg_sleep(0.01);
COMMIT;
SELECT pg_stat_force_next_flush();
SELECT backend_type, wait_event, calls >= 1 AS waited
  FROM qz_wait_states_data() WHERE backend_type = 'client backend' AND wait_event = 'PgSleep';

--
-- Privileges: everybody reads, only whom the superuser grants it resets.
-- Query ids are shown to superusers and to roles with the privileges of
-- pg_read_all_stats (pg_monitor's members among them); other roles see the
-- same rows and totals with a null queryid.  Their own pending waits show
-- query ids as pg_stat_activity shows the session's: not to a plain role
-- set in a superuser's session.
--
CREATE ROLE regress_qzws_reader;
CREATE ROLE regress_qzws_stats IN ROLE pg_read_all_stats;
CREATE ROLE regress_qzws_monitor IN ROLE pg_monitor;
SELECT qzws_test_register_event('privileges') AS ev_priv \gset
SELECT qzws_test_wait(:ev_priv, 2);
SELECT 1 AS other_query FROM qzws_test_wait(:ev_priv, 3);
SELECT pg_stat_force_next_flush();
PREPARE privileges_seen AS
  SELECT CASE WHEN current_user = session_user THEN 'superuser'
              ELSE current_user END AS role,
         count(*) AS rows, count(queryid) AS queryids,
         count(DISTINCT queryid) FILTER (WHERE queryid <> 0) AS distinct_ids,
         sum(calls) AS calls,
         (SELECT row(count(*), count(queryid), sum(calls))
            FROM qz_wait_states WHERE wait_event = 'privileges') AS view
    FROM qz_wait_states_data() WHERE wait_event = 'privileges';
EXECUTE privileges_seen;
SET ROLE regress_qzws_reader;
EXECUTE privileges_seen;
SET ROLE regress_qzws_stats;
EXECUTE privileges_seen;
SET ROLE regress_qzws_monitor;
EXECUTE privileges_seen;
RESET ROLE;
SET ROLE regress_qzws_reader;
BEGIN;
SELECT qzws_test_wait(:ev_priv);
SELECT count(queryid) AS own_queryids
  FROM qz_wait_states_backend_data() WHERE wait_event = 'privileges';
COMMIT;
SELECT count(*) > 0 AS can_read FROM qz_wait_states_data();
SELECT count(*) >= 0 AS can_read_own FROM qz_wait_states_backend_data();
SELECT qz_wait_states_reset();
RESET ROLE;
GRANT EXECUTE ON FUNCTION qz_wait_states_reset() TO regress_qzws_reader;
SET ROLE regress_qzws_reader;
SELECT qz_wait_states_reset();
RESET ROLE;
REVOKE EXECUTE ON FUNCTION qz_wait_states_reset() FROM regress_qzws_reader;
DEALLOCATE privileges_seen;
DROP ROLE regress_qzws_reader, regress_qzws_stats, regress_qzws_monitor;

--
-- The server has the wait-event hooks, so waits are timed.  A definition of
-- the info function from before that column was added still works.
--
SELECT timing_active FROM qz_wait_states_info;
CREATE FUNCTION pg_temp.info_before_timing_active(
    OUT dealloc bigint, OUT stats_reset timestamp with time zone)
  RETURNS record AS '$libdir/qz_wait_states', 'qz_wait_states_info'
  LANGUAGE C STRICT;
SELECT dealloc >= 0 AS dealloc, stats_reset <= now() AS stats_reset
  FROM pg_temp.info_before_timing_active();

-- The library names itself with the version its control file installs
SELECT m.module_name, m.version, m.version = e.default_version AS is_default
  FROM pg_get_loaded_modules() m JOIN pg_available_extensions e ON e.name = m.module_name
 WHERE m.module_name = 'qz_wait_states';

DROP EXTENSION qzws_test;
DROP EXTENSION qz_wait_states;
