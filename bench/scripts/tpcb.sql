-- pgbench's TPC-B-like transaction after a client's think time of 2 ms,
-- with a network round trip's 200 us before each further statement, so
-- that the backend waits for each of the seven in ClientRead exactly once,
-- as it does under a real client.
\set aid random(1, 100000 * :scale)
\set bid random(1, 1 * :scale)
\set tid random(1, 10 * :scale)
\set delta random(-5000, 5000)
\sleep 2 ms
BEGIN;
\sleep 200 us
UPDATE pgbench_accounts SET abalance = abalance + :delta WHERE aid = :aid;
\sleep 200 us
SELECT abalance FROM pgbench_accounts WHERE aid = :aid;
\sleep 200 us
UPDATE pgbench_tellers SET tbalance = tbalance + :delta WHERE tid = :tid;
\sleep 200 us
UPDATE pgbench_branches SET bbalance = bbalance + :delta WHERE bid = :bid;
\sleep 200 us
INSERT INTO pgbench_history (tid, bid, aid, delta, mtime) VALUES (:tid, :bid, :aid, :delta, CURRENT_TIMESTAMP);
\sleep 200 us
END;
