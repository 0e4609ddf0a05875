\echo Use "CREATE EXTENSION qzws_test" to load this file. \quit

CREATE FUNCTION qzws_test_wait(code bigint, n int DEFAULT 1, sleep_ms float8 DEFAULT 0)
RETURNS void AS 'MODULE_PATHNAME' LANGUAGE C STRICT;

CREATE FUNCTION qzws_test_busy_wait(code bigint, n int, us float8)
RETURNS void AS 'MODULE_PATHNAME' LANGUAGE C STRICT;

CREATE FUNCTION qzws_test_start(code bigint, sleep_ms float8 DEFAULT 0)
RETURNS void AS 'MODULE_PATHNAME' LANGUAGE C STRICT;

CREATE FUNCTION qzws_test_end()
RETURNS void AS 'MODULE_PATHNAME' LANGUAGE C;

CREATE FUNCTION qzws_test_flush(nowait bool)
RETURNS bool AS 'MODULE_PATHNAME' LANGUAGE C STRICT;

CREATE FUNCTION qzws_test_hold_lock(seconds float8)
RETURNS void AS 'MODULE_PATHNAME' LANGUAGE C STRICT;

CREATE FUNCTION qzws_test_hook_calls(
    OUT start_calls bigint, OUT end_calls bigint, OUT flush_calls bigint,
    OUT last_start_arg bigint, OUT last_flush_nowait bool,
    OUT noslot_start_calls bigint, OUT noslot_end_calls bigint)
AS 'MODULE_PATHNAME' LANGUAGE C;

CREATE FUNCTION qzws_test_register_event(name text, class text DEFAULT 'Extension')
RETURNS bigint AS 'MODULE_PATHNAME' LANGUAGE C STRICT;

CREATE FUNCTION qzws_test_hooks(
    OUT shmem_request text, OUT shmem_startup text, OUT wait_start text,
    OUT wait_end text, OUT wait_flush text)
AS 'MODULE_PATHNAME' LANGUAGE C;

CREATE FUNCTION qzws_test_first_wait_in_crit_section(code bigint)
RETURNS void AS 'MODULE_PATHNAME' LANGUAGE C STRICT;

-- false where the server has no injection points
CREATE FUNCTION qzws_test_fake_clocksource(source text)
RETURNS bool AS 'MODULE_PATHNAME' LANGUAGE C STRICT;
