/* contrib/qz_wait_states/qz_wait_states--1.1--1.2.sql */

-- complain if script is sourced in psql, rather than via ALTER EXTENSION
\echo Use "ALTER EXTENSION qz_wait_states UPDATE TO '1.2'" to load this file. \quit

-- The module's state gains the waits dropped because the module's lock
-- stayed busy (counted per wait, since the last reset) and the clock that
-- times the waits.
DROP VIEW qz_wait_states_info;
DROP FUNCTION qz_wait_states_info();

CREATE FUNCTION qz_wait_states_info(
    OUT dealloc bigint,
    OUT stats_reset timestamp with time zone,
    OUT timing_active boolean,
    OUT dropped bigint,
    OUT timer text
)
RETURNS record
AS 'MODULE_PATHNAME', 'qz_wait_states_info'
LANGUAGE C STRICT VOLATILE PARALLEL SAFE;

CREATE VIEW qz_wait_states_info AS
  SELECT * FROM qz_wait_states_info();

GRANT SELECT ON qz_wait_states_info TO PUBLIC;
