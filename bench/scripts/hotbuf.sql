-- Updates of the 64 rows of one heap page from many clients: LWLock
-- waits on that buffer.
\set id random(1, 64)
UPDATE hot SET v = v + 1 WHERE id = :id;
