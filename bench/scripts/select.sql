-- pgbench's select-only transaction after a client's think time of 2 ms,
-- so that the backend waits for it in ClientRead exactly once, as it does
-- under a real client.
\set aid random(1, 100000 * :scale)
\sleep 2 ms
SELECT abalance FROM pgbench_accounts WHERE aid = :aid;
