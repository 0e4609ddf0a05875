/*-------------------------------------------------------------------------
 *
 * wait_stats.cpp
 *		Timing of each wait into the process's own table, the shared table
 *		with its eviction, and the flush from one into the other.
 *
 * Locking: the shared table is protected by the single LWLock of tranche
 * "qz_wait_states", qzws_shared->lock.
 *	- Reading the table requires the lock in shared mode.
 *	- Entering, merging, evicting and removing entries requires it in
 *	  exclusive mode.  That is why a caller of entry_enter can keep the
 *	  number of entries in a local count rather than in shared memory.
 *	- Only a client backend told it may wait waits for the lock; exits try
 *	  for a few milliseconds (once, where told not to wait) and count what
 *	  they could not merge in qzws_shared->dropped, an atomic that needs no
 *	  lock; every other process only tries (see qzws_wait_flush).  Readers
 *	  hold it in chunks.
 *	- Nothing may raise an error while the lock is held exclusively: the
 *	  server calls the flush from a client backend's idle loop too, outside
 *	  any transaction, where error recovery releases no LWLocks.  So the
 *	  shared entries are all allocated when the table is made, the eviction
 *	  allocates nothing, and the flush releases the lock on its way out
 *	  should anything raise all the same.
 *	- The statistics file is loaded by the postmaster before any other
 *	  process exists, and saved by it after all of them have exited, so
 *	  neither takes the lock.
 * The per-wait path takes no lock of any kind; in shared memory it writes
 * only the process's own slot of the published waits, which readers copy
 * without a lock (the change count tells them a copy is whole).  The
 * flush withdraws the published waits it merged while it holds the lock
 * exclusively, so that a reader holding it in shared mode sees each wait
 * either in the shared table or published, never in both or neither.
 *
 * Re-entry: the start and end hooks run wherever the server reports a wait,
 * inside critical sections and inside LWLockAcquire after the process has
 * queued itself included, so they neither raise, wait, lock nor allocate
 * outside the process's table (whose context may allocate in critical
 * sections).  Nothing they call reports a wait, so they never run inside
 * themselves.  The flush does report one: LWLockAcquire may wait for the
 * module's lock; that wait is counted at its end, before the merge walks
 * the table, so that the same flush merges it.  The exit flush's sleeps
 * between tries report no wait.  Inside the
 * walk nothing waits: dynahash takes no lock on the unpartitioned tables.
 *
 * contrib/qz_wait_states/wait_stats.cpp
 *
 *-------------------------------------------------------------------------
 */
#include "qz_wait_states.h"

#include <cfloat>
#include <cmath>
#ifndef WIN32
#include <dlfcn.h>
#include <sys/mman.h>
#endif

extern "C"
{
#include "common/hashfn.h"
#include "miscadmin.h"
#include "portability/instr_time.h"
#include "storage/ipc.h"
#include "storage/proc.h"
#include "storage/shmem.h"
#include "utils/backend_status.h"
#include "utils/injection_point.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"
}

WaitStatesShared *qzws_shared = NULL;
HTAB	   *qzws_hash = NULL;
HTAB	   *backend_hash = NULL;
bool		qzws_timing_active = false;
PublishedWait *qzws_published = NULL;
int			qzws_published_slots = 0;

/*
 * Publishing while a statement runs.  The flush hook is called between
 * statements, but a statement that runs for an hour would keep its waits to
 * itself for that hour.  So the end hook, which has the clock at hand,
 * asks the server to flush when a wait ends a second or more after the last
 * merge: the server calls the flush hook from its next interrupt processing,
 * where no LWLock is held, without letting it wait.  One compare per wait;
 * nothing else happens until the second is up, and only one request is made
 * until the next merge.  Timed in counts of the clock of the durations
 * (timer.cpp).  0 until the process's first wait, which starts the first
 * second.
 */
#define FLUSH_REQUEST_INTERVAL	qzws_counts_per_second

static qzws_request_wait_flush_type request_wait_flush = NULL;
static int64 flush_request_at = 0;

/* Saved hook values */
static shmem_request_hook_type prev_shmem_request_hook = NULL;
static shmem_startup_hook_type prev_shmem_startup_hook = NULL;
static qzws_wait_start_hook_type prev_wait_start_hook = NULL;
static qzws_wait_end_hook_type prev_wait_end_hook = NULL;
static qzws_wait_flush_hook_type prev_wait_flush_hook = NULL;

/*
 * Work area of an eviction pass in shared memory, room for the victims of
 * one pass over a full table.  Only the holder of the exclusive lock (or the
 * load at start) uses it.
 */
static WaitStateEntry **qzws_victims = NULL;

/*
 * The process's wait, in its slot of the shared array of published waits
 * (qz_wait_states.h): the slot is where the hooks keep the wait's code,
 * query id, start and end, so that publishing it costs the change count's
 * two increments per write and little else.  Until the process has a
 * PGPROC, and after it has given it up, my_slot is a slot of its own,
 * which shows no wait in progress: its end is not 0.  my_slot_proc is the
 * PGPROC my_slot belongs to; it never equals MyProc while my_slot is not
 * a slot of the array, so that one compare finds both a process's first
 * wait and its PGPROC gone.
 */
static PublishedWait unpublished_slot = {{0, 0}, {0, 0, 0}, 0, 1};
static PublishedWait *my_slot = &unpublished_slot;
static const PGPROC *my_slot_proc = (const PGPROC *) &unpublished_slot;

/*
 * The query id the process's status shows, where pgstat_get_my_query_id()
 * reads it, found once: the slot is taken only once the process has a
 * status entry.
 */
static const int64 no_query_id = 0;
static const volatile int64 *my_query_id = &no_query_id;

/*
 * While databases and roles are tracked, the scope of the process's waits,
 * in its slot, is read again only when its status entry has changed since
 * (the change count that the server bumps at every report of the process's
 * activity: a statement's start, its query id, the end of it, the start of
 * the session), not at every wait: SET ROLE holds from the process's next
 * report, the end of that statement.  The database is known by the time
 * the session's start is reported.  scope_changecount is odd, as no status
 * entry at rest is, until the scope has been read for the slot.
 */
static const int no_changecount = 0;
static const volatile int *my_changecount = &no_changecount;
static int	scope_changecount = 1;

/*
 * A wait is counted when it ends.  A loop of the server that waits again
 * at once for the same reason (a lock wait after the deadlock check,
 * pg_sleep after a wake-up that was not its time, a read from the client
 * after the idle flush) says so in the server's pgstat_wait_continues,
 * set from the end of a piece until the next start or the loop's end; the
 * next start of that event then resumes the wait: it takes the piece's
 * count back and keeps the piece's start, so that the pieces count as one
 * wait, with their whole duration, in one histogram bucket.  The count
 * taken back is the process's last one, which the slot still describes
 * (its start and end give the duration and the bucket), in the record of
 * last_entry; a shortest wait that the piece lowered is restored from
 * undo_min.  The server's mark is 0 but between pieces, so the start's
 * only test on the common path is that it is 0.
 *
 * A flush between two pieces takes the piece's count back before it
 * merges the table, and holds the piece: wait_continues then points to
 * held_mark, which is never 0, so that the next start (or an end without
 * a start, error recovery's) resumes the held piece or counts it.
 */
static const volatile uint32 *server_wait_continues = NULL;
static const volatile uint32 *wait_continues = NULL;
static const uint32 held_mark = 1;

static double undo_min;			/* the shortest wait before ... */
static int64 undo_min_end = 0;	/* ... the wait of this end lowered it */

/*
 * The end of the last wait that no piece may resume: error recovery ended
 * it without a start, or its count was dropped.  0 if none.
 */
static int64 no_resume_end = 0;

/* The server's wait hook variables, for the switch of clocks */
static qzws_wait_start_hook_type *server_wait_start_hook = NULL;
static qzws_wait_end_hook_type *server_wait_end_hook = NULL;

static void qzws_shmem_request(void);
static void qzws_shmem_startup(void);
template <bool histogram, bool tsc, bool scoped, bool chained> static void qzws_wait_start(uint32 wait_event_info);
template <bool histogram, bool tsc, bool scoped, bool chained> static void qzws_wait_end(void);
static bool qzws_wait_flush(bool nowait);
static void entry_dealloc(int32 *count);

/*
 * The keys of the process's table are words: two, the 16 raw bytes of the
 * record's key, or three with its scope before them while databases and
 * roles are tracked (scoped).  The hooks come in instances of each, so that
 * without the setting the per-wait path handles the two words it did
 * before it.
 */
template <bool scoped>
constexpr int key_words = scoped ? 3 : 2;

/* The key words of an element of the table: from the record's scope or key */
template <bool scoped>
static inline const char *
entry_key_start(const WaitStateEntry *entry)
{
	return (const char *) entry - (scoped ? sizeof(WaitStateScope) : 0);
}

template <bool scoped>
static inline WaitStateEntry *
element_entry_of(void *element)
{
	return (WaitStateEntry *) ((char *) element + (scoped ? sizeof(WaitStateScope) : 0));
}

/* ... and of the published wait, laid out alike */
template <bool scoped>
static inline const char *
slot_key_start(const PublishedWait *s)
{
	return scoped ? (const char *) &s->scope : (const char *) &s->key;
}

/*
 * Load a key's words.  Three are loaded one by one: as one copy, the
 * compiler moves them through a vector register and the stack.
 */
template <bool scoped>
static inline void
load_key_words(uint64 *w, const char *p)
{
	if constexpr (scoped)
	{
		memcpy(&w[0], p, sizeof(uint64));
		memcpy(&w[1], p + sizeof(uint64), sizeof(uint64));
		memcpy(&w[2], p + 2 * sizeof(uint64), sizeof(uint64));
	}
	else
		memcpy(w, p, 2 * sizeof(uint64));
}

template <bool scoped>
static inline bool
key_words_equal(const uint64 *a, const uint64 *b)
{
	if constexpr (scoped)
		return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
	else
		return a[0] == b[0] && a[1] == b[1];
}

/*
 * Hash and comparison of the keys of the process's table, from their raw
 * words.  The end of every wait does one lookup, so these are
 * multiply-shift mixes and word compares rather than the generic byte hash
 * and memcmp that HASH_BLOBS would pick.
 */
template <bool scoped>
static inline uint32
backend_key_hash(const uint64 *w)
{
	if constexpr (scoped)
		return (uint32) murmurhash64(w[0] ^ murmurhash64(w[1] ^ murmurhash64(w[2])));
	else
		return (uint32) murmurhash64(w[0] ^ murmurhash64(w[1]));
}

static uint32
backend_hash_fn(const void *key, Size keysize)
{
	uint64		w[3];

	memcpy(w, key, keysize);
	return keysize == sizeof(ScopedWaitStateKey) ?
		backend_key_hash<true>(w) : backend_key_hash<false>(w);
}

/* 0 when two keys are equal byte for byte, as memcmp says, in words */
static int
backend_key_match(const void *key1, const void *key2, Size keysize)
{
	uint64		a[3];
	uint64		b[3];

	memcpy(a, key1, keysize);
	memcpy(b, key2, keysize);
	return keysize == sizeof(ScopedWaitStateKey) ?
		!key_words_equal<true>(a, b) : !key_words_equal<false>(a, b);
}

/*
 * Storage of the process's table, of its own: mapped from the kernel
 * rather than taken from the server's malloc arena.  The table is made in
 * the postmaster, and whatever the postmaster allocates before it forks is
 * where every backend's heap starts from: the table's blocks in the arena
 * would change where the server's own allocations later find room, and
 * make some of them take longer paths in every backend.  Its chunks are
 * never returned (the table keeps its records' memory for reuse, as
 * dynahash does), and taking one neither raises nor locks: a failed
 * mapping is a failed allocation, which drops the wait as the end allows.
 */
#define STORAGE_FIRST_CHUNK	(64 * 1024)	/* header, directory, 64 records */
#define STORAGE_MAX_CHUNK	(1024 * 1024)

static char *storage_next = NULL;
static Size storage_left = 0;
static Size storage_chunk = 0;

/*
 * Bytes of the storage that the process's table took, for the benchmark's
 * memory figure: the rest of a mapped chunk is address space the process
 * never touched.
 */
extern "C"
{
PGDLLEXPORT Size qzws_backend_storage_bytes = 0;
}

static void *
backend_storage_alloc(Size size)
{
	void	   *p;

	size = MAXALIGN(size);
	if (size > storage_left)
	{
		Size		chunk = storage_chunk == 0 ? STORAGE_FIRST_CHUNK :
			Min(storage_chunk * 2, STORAGE_MAX_CHUNK);
		char	   *mem;

		while (chunk < size)
			chunk *= 2;
#ifndef WIN32
		mem = (char *) mmap(NULL, chunk, PROT_READ | PROT_WRITE,
							MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (mem == MAP_FAILED)
			return NULL;
#else
		mem = (char *) malloc(chunk);
		if (mem == NULL)
			return NULL;
#endif
		storage_next = mem;
		storage_left = chunk;
		storage_chunk = chunk;
	}
	qzws_backend_storage_bytes += size;
	p = storage_next;
	storage_next += size;
	storage_left -= size;
	return p;
}

/*
 * Create the process's own table.  Called when the library is loaded, so
 * that no wait ever has to: a wait may start inside a critical section or
 * inside LWLockAcquire after the process has queued itself, where an error
 * from making the table would end in a PANIC.  Processes forked from the
 * postmaster inherit its empty table; the postmaster itself records
 * nothing into it.
 *
 * Everything but the table's small handle lives in the storage above:
 * dynahash allocates through the given function and takes the header and
 * a fixed directory from the caller when told the table lives in memory of
 * its own (HASH_SHARED_MEM, which also serves tables outside shared
 * memory); that directory lets the table grow to 65,536 buckets, and chains
 * merely lengthen beyond.  No memory context is made, so nothing of it
 * comes from malloc, and waits inside critical sections may add records.
 */
#define BACKEND_HASH_DSIZE	256

static void
create_backend_hash(void)
{
	HASHCTL		info;
	int			flags;

	info.keysize = table_key_bytes();
	info.entrysize = scope_bytes() + backend_entry_size();
	info.hash = backend_hash_fn;
	info.match = backend_key_match;
	info.alloc = backend_storage_alloc;
	info.dsize = info.max_dsize = BACKEND_HASH_DSIZE;
	flags = HASH_ELEM | HASH_FUNCTION | HASH_COMPARE | HASH_ALLOC |
		HASH_DIRSIZE | HASH_SHARED_MEM;
	info.hctl = (HASHHDR *) backend_storage_alloc(hash_get_shared_size(&info, flags));
	if (info.hctl == NULL)
		ereport(ERROR,
				(errcode(ERRCODE_OUT_OF_MEMORY),
				 errmsg("out of memory")));
	backend_hash = hash_create("Backend Wait States hash", 64, &info, flags);
}

/*
 * Address of one of the server's hook variables, or NULL if the server has
 * none of that name.  The wait-event hooks are looked up in the running
 * server rather than linked to: a library with an undefined reference to
 * them would fail to load into a stock server, and a server that cannot
 * load a library of shared_preload_libraries does not start.  A weak
 * reference would load too, but it stays an undefined symbol of the
 * library, resolved or not by the dynamic linker, and Windows has none.
 */
static void *
server_variable(const char *name)
{
#ifndef WIN32
	return dlsym(RTLD_DEFAULT, name);
#else
	return (void *) GetProcAddress(GetModuleHandle(NULL), name);
#endif
}

/*
 * Call f with the settings fixed at start, the histograms, the clock (the
 * time-stamp counter if tsc) and the databases and roles, as three
 * std::bool_constant arguments, so that it can name the instances of the
 * hooks made for them.
 */
template <typename F>
static inline void
with_settings(bool tsc, F f)
{
	auto scope = [&](auto histogram, auto clock) {
		if (qzws_track_database_user)
			f(histogram, clock, std::true_type());
		else
			f(histogram, clock, std::false_type());
	};
	auto clock = [&](auto histogram) {
		if (tsc)
			scope(histogram, std::true_type());
		else
			scope(histogram, std::false_type());
	};

	if (qzws_track_histogram)
		clock(std::true_type());
	else
		clock(std::false_type());
}

/* The instances of the wait hooks for the settings, chained or not */
template <bool histogram, bool tsc, bool scoped>
static void
install_wait_hooks(qzws_wait_start_hook_type *wait_start_hook,
				   qzws_wait_end_hook_type *wait_end_hook)
{
	if (prev_wait_start_hook)
		*wait_start_hook = qzws_wait_start<histogram, tsc, scoped, true>;
	else
		*wait_start_hook = qzws_wait_start<histogram, tsc, scoped, false>;
	if (prev_wait_end_hook)
		*wait_end_hook = qzws_wait_end<histogram, tsc, scoped, true>;
	else
		*wait_end_hook = qzws_wait_end<histogram, tsc, scoped, false>;
}

/* The same, for the settings in force and the clock tsc says */
static void
install_hooks_for(bool tsc, qzws_wait_start_hook_type *wait_start_hook,
				  qzws_wait_end_hook_type *wait_end_hook)
{
	with_settings(tsc, [&](auto histogram, auto clock, auto scoped) {
		install_wait_hooks<decltype(histogram)::value, decltype(clock)::value,
						   decltype(scoped)::value>(wait_start_hook, wait_end_hook);
	});
}

/*
 * Install the module's hooks, chaining to whatever was there before: the
 * shared memory hooks always, the wait-event hooks if the server has all
 * three and they are of the version the module is built for.  Sets
 * *server_version to the server's version of the hooks, 0 if it names
 * none, -1 if it lacks the hooks.  Returns whether waits are timed.
 *
 * The names alone do not tell the hooks' meaning: a server built with
 * another variant of the patch may have the same names with other
 * signatures or promises, so the server's pgstat_wait_hooks_version must
 * match, and such a server is treated as a stock one.
 */
bool
qzws_install_hooks(int *server_version)
{
	qzws_wait_start_hook_type *wait_start_hook;
	qzws_wait_end_hook_type *wait_end_hook;
	qzws_wait_flush_hook_type *wait_flush_hook;
	const int  *hooks_version;

	wait_start_hook = (qzws_wait_start_hook_type *)
		server_variable("pgstat_wait_start_hook");
	wait_end_hook = (qzws_wait_end_hook_type *)
		server_variable("pgstat_wait_end_hook");
	wait_flush_hook = (qzws_wait_flush_hook_type *)
		server_variable("pgstat_wait_flush_hook");
	hooks_version = (const int *) server_variable("pgstat_wait_hooks_version");
	server_wait_continues = (const volatile uint32 *)
		server_variable("pgstat_wait_continues");
	wait_continues = server_wait_continues;

	if (!(wait_start_hook && wait_end_hook && wait_flush_hook))
		*server_version = -1;
	else
		*server_version = hooks_version ? *hooks_version : 0;
	qzws_timing_active = *server_version == QZWS_WAIT_HOOKS_VERSION &&
		server_wait_continues != NULL;

	/* a server with the hooks but without requests flushes between statements only */
	request_wait_flush = (qzws_request_wait_flush_type)
		server_variable("RequestWaitFlush");
	if (request_wait_flush == NULL)
		flush_request_at = PG_INT64_MAX;

	/* before the hooks: no wait may find the process's table missing */
	if (qzws_timing_active)
		create_backend_hash();

	prev_shmem_request_hook = shmem_request_hook;
	shmem_request_hook = qzws_shmem_request;
	prev_shmem_startup_hook = shmem_startup_hook;
	shmem_startup_hook = qzws_shmem_startup;
	if (qzws_timing_active)
	{
		server_wait_start_hook = wait_start_hook;
		server_wait_end_hook = wait_end_hook;
		prev_wait_start_hook = *wait_start_hook;
		prev_wait_end_hook = *wait_end_hook;
		install_hooks_for(qzws_clock_is_tsc, wait_start_hook, wait_end_hook);
		prev_wait_flush_hook = *wait_flush_hook;
		*wait_flush_hook = qzws_wait_flush;
	}
	return qzws_timing_active;
}

/*
 * The kernel gave the time-stamp counter up: time with the server's timer
 * from now on, in this process.  Between waits, as the flush runs: a piece
 * that may go on, timed with the counter, puts the switch off to the next
 * flush.  The hooks of the counter are replaced by those of the timer,
 * unless a module loaded after this one chains to them: replacing the
 * server's hook would then drop that module's, so the counter stays.
 */
static void slot_use_system_clock(PublishedWait *s);

/* Whether the server's hooks are the module's instances of these options */
template <bool histogram, bool tsc, bool scoped>
static bool
hooks_installed(void)
{
	qzws_wait_start_hook_type start = prev_wait_start_hook ?
		qzws_wait_start<histogram, tsc, scoped, true> :
		qzws_wait_start<histogram, tsc, scoped, false>;
	qzws_wait_end_hook_type end = prev_wait_end_hook ?
		qzws_wait_end<histogram, tsc, scoped, true> :
		qzws_wait_end<histogram, tsc, scoped, false>;

	return *server_wait_start_hook == start && *server_wait_end_hook == end;
}

static void
use_system_clock(void)
{
	static bool stuck = false;
	bool		installed = false;

	if (wait_continues == &held_mark || *server_wait_continues != 0 || stuck)
		return;
	with_settings(true, [&](auto histogram, auto clock, auto scoped) {
		installed = hooks_installed<decltype(histogram)::value, decltype(clock)::value,
									decltype(scoped)::value>();
	});
	if (!installed)
	{
		stuck = true;
		ereport(LOG,
				(errmsg("qz_wait_states keeps timing waits with the CPU's time-stamp counter in this process"),
				 errdetail("Another module's wait-event hooks chain to those of qz_wait_states.")));
		return;
	}
	install_hooks_for(false, server_wait_start_hook, server_wait_end_hook);
	slot_use_system_clock(my_slot);
	qzws_timer_use_system();
	if (flush_request_at != 0 && flush_request_at != PG_INT64_MAX)
		flush_request_at = qzws_clock_now() + FLUSH_REQUEST_INTERVAL;
}

/* After a merge, or a try: the next request comes a second later at least */
static void
flush_request_rearm(void)
{
	if (request_wait_flush == NULL)
		return;
	flush_request_at = qzws_clock_now() + FLUSH_REQUEST_INTERVAL;
}

/* The end hook's slow path, once a second at most: out of its way */
static pg_noinline void
flush_request(int64 now)
{
	if (flush_request_at == 0)
	{
		flush_request_at = now + FLUSH_REQUEST_INTERVAL;
		return;
	}
	flush_request_at = PG_INT64_MAX;
	request_wait_flush();
}

/*
 * Writes of the process's own slot, in the change-count protocol of the
 * server's PgBackendStatus: odd while a write is under way, so that a
 * reader in another process retries rather than see a torn record
 * (qzws_read_published).  On the architectures that matter the barriers
 * only keep the compiler from moving the stores.
 */
static inline void
publish_begin(PublishedWait *s)
{
	s->changecount++;
	pg_write_barrier();
}

static inline void
publish_end(PublishedWait *s)
{
	pg_write_barrier();
	s->changecount++;
}

/*
 * Take the process's slot of the array, by its PGPROC number, on its first
 * wait once it has a status entry; or, once the PGPROC is gone, go back to
 * the slot of its own, which no other process reads.  False when the
 * process is to record nothing: the postmaster and others without a
 * PGPROC.  Until the status entry exists (the first waits of a process's
 * start) the waits are counted under query id 0 and not published, and
 * each start tries again.
 */
static bool
attach_slot(void)
{
	PublishedWait *s;

	if (MyProc == NULL || qzws_published == NULL ||
		MyProcNumber < 0 || MyProcNumber >= qzws_published_slots)
	{
		my_slot = &unpublished_slot;
		my_slot_proc = (const PGPROC *) &unpublished_slot;
		return false;
	}
	if (MyBEEntry == NULL)
	{
		my_slot = &unpublished_slot;
		unpublished_slot.key.backend_type = (int32) MyBackendType;
		return true;
	}
	my_query_id = &MyBEEntry->st_query_id;
	my_changecount = &MyBEEntry->st_changecount;
	scope_changecount = 1;
	s = &qzws_published[MyProcNumber];
	/* a process that died writing it left the count odd */
	if (s->changecount & 1)
		s->changecount++;
	publish_begin(s);
	s->scope.dbid = s->scope.userid = InvalidOid;
	s->key.queryid = 0;
	s->key.wait_event_info = 0;
	/* set before the process's first wait, for good */
	s->key.backend_type = (int32) MyBackendType;
	s->end = 1;
	s->kept_key.wait_event_info = 0;
	s->pid = MyProcPid;
	s->tsc = qzws_clock_is_tsc;
	publish_end(s);
	my_slot = s;
	my_slot_proc = MyProc;
	return true;
}

/*
 * The slot's times, still unmerged waits of the counter, as counts of the
 * server's timer, and readers told so: the slots of processes that have
 * not switched yet stay in counts of the counter, so each slot says which.
 */
static void
slot_use_system_clock(PublishedWait *s)
{
	int64		tsc_now = qzws_clock_read<true>();
	int64		now = qzws_clock_read<false>();
	auto		moved = [&](int64 t) -> int64 {
		/* 0 and 1 are marks (in progress, none), not times */
		return t <= 1 ? t : now - qzws_clock_ns<true>(t, tsc_now);
	};

	publish_begin(s);
	s->start = moved(s->start);
	s->end = moved(s->end);
	s->kept_start = moved(s->kept_start);
	s->kept_end = moved(s->kept_end);
	s->tsc = false;
	publish_end(s);
}


/*
 * Two shortcuts to a key's record in the process's table, both checked
 * before the table's own lookup, which costs a hash of the key and a walk
 * of dynahash's generic code.  First the record of the last wait's key:
 * consecutive waits mostly share their key (a session's ClientRead between
 * the statements of a one-statement workload, a run of WAL writes), and two
 * word compares decide.  Then an index of the records' addresses, open
 * addressing over the 16 bytes of the key with a multiply-shift hash:
 * waits that alternate between a few keys (the statements of a
 * transaction, whose ClientRead waits carry the previous statement's query
 * id) find their record in a probe or two.  The index never holds more
 * than half its slots, so that every probe sequence ends at a free slot;
 * keys beyond that are looked up in the table alone.
 *
 * Only the flush removes records from the process's table, and it empties
 * the table: it forgets the last record and starts a new generation of the
 * index, which frees every slot at once without touching them.
 */
#define INDEX_SLOTS		2048		/* a power of two */
#define INDEX_MAX_USED	(INDEX_SLOTS / 2)

struct IndexSlot
{
	WaitStateEntry *entry;		/* valid if generation is the current one */
	uint64		generation;
};

static WaitStateEntry *last_entry = NULL;
static uint64 last_key[3];
static IndexSlot index_slots[INDEX_SLOTS];
static uint64 index_generation = 1;
static int	index_used = 0;

/* The first slot of a key's probe sequence: one multiply of its words' exclusive or */
template <bool scoped>
static inline uint32
index_slot_of(const uint64 *w)
{
	uint64		x = w[0] ^ w[1];

	if constexpr (scoped)
		x ^= w[2];
	return (uint32) ((x * UINT64CONST(0x9E3779B97F4A7C15)) >> (64 - 11));
}

template <bool scoped>
static inline void
remember_last(WaitStateEntry *entry, const uint64 *w)
{
	last_entry = entry;
	last_key[0] = w[0];
	last_key[1] = w[1];
	if constexpr (scoped)
		last_key[2] = w[2];
}

static_assert(INDEX_SLOTS == 1 << 11, "index_slot_of takes 11 bits");

/* Forget every record: the flush is about to remove them all. */
static inline void
index_reset(void)
{
	last_entry = NULL;
	index_generation++;
	index_used = 0;
}

/*
 * The server's timestamp of a wait's end, which was "end" by the clock
 * that timed it; on the rare path of a new record or a new maximum only.
 */
template <bool tsc>
static pg_noinline TimestampTz
end_timestamp(int64 end)
{
	int64		ago = qzws_clock_ns<tsc>(end, qzws_clock_read<tsc>());

	return GetCurrentTimestamp() - (TimestampTz) (ago / NS_PER_US);
}

/*
 * Keep a wait of a millisecond or more that just ended visible as ended
 * until the flush merges it, also after the next wait has taken the slot's
 * main record: a reader adds its time to its key's merged time until then.
 * One such wait is kept, the longest since the last merge.
 */
template <bool tsc>
static pg_noinline void
keep_long_wait(PublishedWait *s, int64 ns)
{
	if (s->kept_key.wait_event_info != 0 &&
		qzws_clock_ns<tsc>(s->kept_start, s->kept_end) >= ns)
		return;
	publish_begin(s);
	s->kept_scope = s->scope;
	s->kept_key = s->key;
	s->kept_start = s->start;
	s->kept_end = s->end;
	publish_end(s);
}

/*
 * A record whose storage could not be allocated: the wait is lost, and
 * counted as dropped.  No piece resumes it.
 */
static pg_noinline void
drop_wait(const PublishedWait *s)
{
	last_entry = NULL;
	no_resume_end = s->end;
	if (qzws_shared != NULL)
		pg_atomic_fetch_add_u64(&qzws_shared->dropped, 1);
}

/*
 * The record of a key, from the index or the table; a record the table
 * makes is set up as one without waits, with the given wait's time as its
 * longest and its end as when the key was first seen, so that counting
 * the wait into it is the common update.  NULL if the table could not get
 * storage for it: the wait is dropped.
 */
template <bool histogram, bool tsc, bool scoped>
static WaitStateEntry *
find_record(const uint64 *w, double d, int64 end)
{
	WaitStateEntry *entry;
	IndexSlot  *slot;
	uint32		i = index_slot_of<scoped>(w);
	void	   *element;
	bool		found;

	/* the index: a free slot ends the probe, as half of them are */
	for (;;)
	{
		uint64		k[key_words<scoped>];

		slot = &index_slots[i];
		if (slot->generation != index_generation)
			break;
		entry = slot->entry;
		load_key_words<scoped>(k, entry_key_start<scoped>(entry));
		if (key_words_equal<scoped>(k, w))
			goto done;
		i = (i + 1) & (INDEX_SLOTS - 1);
	}

	/* all of the key's bytes are set: the table compares keys as raw bytes */
	element = hash_search_with_hash_value(backend_hash, w, backend_key_hash<scoped>(w),
										  HASH_ENTER_NULL, &found);
	if (unlikely(element == NULL))
		return NULL;
	entry = element_entry_of<scoped>(element);
	if (!found)
	{
		entry->calls = 0;
		entry->total_time = 0;
		entry->min_time = DBL_MAX;
		entry->max_time = d;
		entry->first_seen = end_timestamp<tsc>(end);
		entry->max_time_at = entry->first_seen;
		if (histogram)
			memset(backend_entry_counts(entry), 0,
				   QZWS_HIST_BUCKETS * sizeof(uint32));
	}
	if (index_used < INDEX_MAX_USED)
	{
		slot->entry = entry;
		slot->generation = index_generation;
		index_used++;
	}

done:
	remember_last<scoped>(entry, w);
	return entry;
}

/*
 * Count the wait that the slot describes, which ended at "end", into the
 * process's table, on the general path: any record, a new shortest or
 * longest wait, a wait of a millisecond or more.
 *
 * This runs inside critical sections and the lock manager, so it must not
 * raise errors: a wait whose record cannot be allocated is dropped.  The
 * clock is read for a new record and when the maximum rises, nowhere else.
 */
template <bool histogram, bool tsc, bool scoped>
static pg_noinline void
count_wait_slow(PublishedWait *s, int64 end)
{
	int64		ns = qzws_clock_ns<tsc>(s->start, end);
	double		d = (double) ns / NS_PER_MS;
	uint64		w[key_words<scoped>];
	WaitStateEntry *entry;

	/* a start with code 0 is no wait; no record has that code */
	if (s->key.wait_event_info == 0)
		return;

	load_key_words<scoped>(w, slot_key_start<scoped>(s));
	entry = last_entry;
	if (entry == NULL || !key_words_equal<scoped>(w, last_key))
	{
		entry = find_record<histogram, tsc, scoped>(w, d, end);
		if (unlikely(entry == NULL))
		{
			drop_wait(s);
			return;
		}
	}

	entry->calls += 1;
	entry->total_time += d;
	if (d < entry->min_time)
	{
		undo_min = entry->min_time;
		undo_min_end = end;
		entry->min_time = d;
	}
	if (d > entry->max_time)
	{
		entry->max_time = d;
		entry->max_time_at = end_timestamp<tsc>(end);
	}
	if (histogram)
		backend_entry_counts(entry)[hist_bucket((uint64) ns)]++;
	if (ns >= NS_PER_MS)
		keep_long_wait<tsc>(s, ns);
}

/*
 * Count the wait that the slot describes, just ended at "end", into the
 * process's table.  One instance counts into the histogram too, the other
 * has no histogram: the setting is fixed at start and _PG_init installs
 * the hooks it asks for, so that a server without histograms pays nothing
 * for them per wait; likewise for the clock.
 *
 * Inline, the common case only: the record of the last wait's key or the
 * first slot of the index, a wait shorter than a millisecond between the
 * record's shortest and longest.  Everything else is the general path's,
 * a tail call, so that the common path saves few registers.
 */
template <bool histogram, bool tsc, bool scoped>
static pg_attribute_always_inline void
count_wait(PublishedWait *s, int64 end)
{
	int64		ns = qzws_clock_ns<tsc>(s->start, end);
	double		d = (double) ns / NS_PER_MS;
	uint64		w[key_words<scoped>];
	WaitStateEntry *entry;

	/* the key's words, all set */
	load_key_words<scoped>(w, slot_key_start<scoped>(s));

	entry = last_entry;
	if (unlikely(entry == NULL || !key_words_equal<scoped>(w, last_key)))
	{
		uint32		i = index_slot_of<scoped>(w);

		for (;;)
		{
			IndexSlot  *slot = &index_slots[i];
			uint64		k[key_words<scoped>];

			if (slot->generation != index_generation)
				return count_wait_slow<histogram, tsc, scoped>(s, end);
			entry = slot->entry;
			load_key_words<scoped>(k, entry_key_start<scoped>(entry));
			if (key_words_equal<scoped>(k, w))
				break;
			i = (i + 1) & (INDEX_SLOTS - 1);
		}
		remember_last<scoped>(entry, w);
	}

	if (unlikely(ns >= NS_PER_MS || d < entry->min_time || d > entry->max_time))
		return count_wait_slow<histogram, tsc, scoped>(s, end);

	entry->calls += 1;
	entry->total_time += d;
	if (histogram)
		backend_entry_counts(entry)[hist_bucket_short((uint64) ns)]++;
}

/* The same, away from the per-wait path: a held piece no start resumed */
static void
count_held(void)
{
	wait_continues = server_wait_continues;
	with_settings(qzws_clock_is_tsc, [](auto histogram, auto clock, auto scoped) {
		count_wait_slow<decltype(histogram)::value, decltype(clock)::value,
						decltype(scoped)::value>(my_slot, my_slot->end);
	});
}

/*
 * Take back the count of the wait the slot describes, the process's last
 * one, from last_entry's record.  A record left without waits is one that
 * the piece made: its shortest and longest wait are set so that the next
 * count replaces both, and a flush leaves it out.
 */
static void
uncount_last(const PublishedWait *s)
{
	WaitStateEntry *entry = last_entry;
	int64		ns = qzws_clock_is_tsc ? qzws_clock_ns<true>(s->start, s->end) :
		qzws_clock_ns<false>(s->start, s->end);

	if (entry == NULL)
		return;					/* dropped */
	entry->calls -= 1;
	entry->total_time -= (double) ns / NS_PER_MS;
	if (undo_min_end == s->end)
		entry->min_time = undo_min;
	if (qzws_track_histogram)
		backend_entry_counts(entry)[hist_bucket((uint64) ns)]--;
	if (entry->calls == 0)
	{
		entry->total_time = 0;
		entry->min_time = DBL_MAX;
		entry->max_time = -1;
	}
}

/* May a start of this event resume the wait the slot describes? */
static inline bool
slot_resumable(const PublishedWait *s, uint32 wait_event_info)
{
	return wait_event_info != 0 &&
		*server_wait_continues == wait_event_info &&
		s->key.wait_event_info == wait_event_info &&
		s->end != 0 && s->end != no_resume_end;
}

/*
 * The start hook's path while the server marks a wait that goes on, or a
 * piece is held: resume the wait, taking its count back unless a flush
 * already did; else count a held piece, which no start resumes now.
 * Returns whether the wait was resumed.
 */
static pg_noinline bool
wait_resumes(uint32 wait_event_info)
{
	PublishedWait *s = my_slot;
	bool		held = wait_continues == &held_mark;

	wait_continues = server_wait_continues;
	if (!slot_resumable(s, wait_event_info))
	{
		if (held)
			count_held();
		return false;
	}
	if (!held)
		uncount_last(s);
	publish_begin(s);
	/* a kept copy of the piece would count it twice */
	if (s->kept_key.wait_event_info != 0 &&
		s->kept_end == s->end && s->kept_start == s->start)
		s->kept_key.wait_event_info = 0;
	s->end = 0;
	publish_end(s);
	return true;
}

/*
 * The scope of the waits to come, into the slot, in a write of its own:
 * the database, and the role, InvalidOid where the process has none.  The
 * role is the outer one, which SET ROLE sets and security-definer
 * functions and maintenance commands (acting as a table's owner) leave
 * alone: the role of the statement at the top, whose query id the waits
 * carry, and under which pg_stat_statements counts it.  A process has an
 * outer role once it has a current one; GetOuterUserId() must not be asked
 * before.
 */
static pg_noinline void
read_scope(PublishedWait *s, int changecount)
{
	Oid			current;
	int			sec_context;

	GetUserIdAndSecContext(&current, &sec_context);
	publish_begin(s);
	s->scope.dbid = MyDatabaseId;
	s->scope.userid = OidIsValid(current) ? GetOuterUserId() : InvalidOid;
	publish_end(s);
	scope_changecount = changecount;
}

/* Publish a wait that starts now */
template <bool tsc, bool scoped>
static pg_attribute_always_inline void
publish_start(uint32 wait_event_info)
{
	PublishedWait *s = my_slot;
	int64		queryid = *my_query_id;

	publish_begin(s);
	s->key.queryid = queryid;
	s->key.wait_event_info = wait_event_info;
	s->end = 0;
	/* read last, so that the work above is not part of the wait */
	s->start = qzws_clock_read<tsc>();
	publish_end(s);

	/*
	 * After the start, as a tail call that keeps nothing for later: a new
	 * scope comes a few times per statement, and its reading, part of the
	 * wait then, takes nanoseconds.  Until it is written a reader may see
	 * the wait under the scope before; the end counts it under the new one.
	 */
	if constexpr (scoped)
	{
		int			changecount = *my_changecount;

		if (unlikely(changecount != scope_changecount))
			read_scope(s, changecount);
	}
}

/*
 * The start hook's path for a process's first waits, and while the server
 * marks a wait that goes on or a piece is held.  Out of the common path,
 * which then saves fewer registers.
 */
template <bool tsc, bool scoped>
static pg_noinline void
wait_start_slow(uint32 wait_event_info)
{
	/* The postmaster and other processes without a PGPROC record nothing. */
	if (MyProc != my_slot_proc && !attach_slot())
		return;
	if (*wait_continues != 0 && wait_resumes(wait_event_info))
		return;
	publish_start<tsc, scoped>(wait_event_info);
}

/*
 * pgstat_wait_start_hook: publish the code, the query id and the time, by
 * the clock tsc names (timer.cpp), unless this start resumes the wait that
 * ended last.  The instances with chained call the hook that was there
 * before; _PG_init installs those only if there was one.  A start with
 * code 0 is published as no wait, and its end counts nothing.
 */
template <bool histogram, bool tsc, bool scoped, bool chained>
static void
qzws_wait_start(uint32 wait_event_info)
{
	if (chained)
		prev_wait_start_hook(wait_event_info);

	if (unlikely(MyProc != my_slot_proc || *wait_continues != 0))
		return wait_start_slow<tsc, scoped>(wait_event_info);

	publish_start<tsc, scoped>(wait_event_info);
}

/*
 * An end without a start: the server's error recovery, after which no
 * piece goes on.  A held piece is counted now.
 */
static pg_noinline void
end_without_start(void)
{
	if (my_slot->end != 0)
		no_resume_end = my_slot->end;
	if (wait_continues == &held_mark)
		count_held();
}

/*
 * pgstat_wait_end_hook: publish the end and count the wait.
 */
template <bool histogram, bool tsc, bool scoped, bool chained>
static void
qzws_wait_end(void)
{
	PublishedWait *s = my_slot;

	if (likely(s->end == 0))
	{
		int64		end = qzws_clock_read<tsc>();

		publish_begin(s);
		s->end = end;
		publish_end(s);

		if (unlikely(end >= flush_request_at))
			flush_request(end);

		count_wait<histogram, tsc, scoped>(s, end);
	}
	else
		end_without_start();

	if (chained)
		prev_wait_end_hook();
}

/*
 * Before the process's table is flushed or read: count a held piece into
 * it, unless the server says the loop that made it waits again for the
 * same reason; at exit nothing goes on.
 */
void
qzws_settle_held_wait(void)
{
	if (wait_continues != &held_mark)
		return;
	if (*server_wait_continues == my_slot->key.wait_event_info && !proc_exit_inprogress)
		return;
	count_held();
}

/*
 * Under the exclusive lock, before the merge: a piece that the server's
 * loop will resume is not a wait yet, so its count is taken back and the
 * piece held, to be resumed or counted by the next start.  It stays
 * published as ended.
 */
static void
hold_resumable_piece(void)
{
	PublishedWait *s = my_slot;

	if (wait_continues == &held_mark || proc_exit_inprogress ||
		!slot_resumable(s, s->key.wait_event_info))
		return;
	uncount_last(s);
	wait_continues = &held_mark;
}

/*
 * Under the exclusive lock, after the merge: the published waits that are
 * now in the shared table are withdrawn, in the same hold, so that a
 * reader under the lock finds each wait in one place only.  A held piece
 * stays.
 */
static void
withdraw_merged_waits(void)
{
	PublishedWait *s = my_slot;
	bool		held = wait_continues == &held_mark;

	publish_begin(s);
	if (s->kept_key.wait_event_info != 0 &&
		!(held && s->kept_end == s->end && s->kept_start == s->start))
		s->kept_key.wait_event_info = 0;
	if (!held && s->end != 0)
		s->key.wait_event_info = 0;
	publish_end(s);
}

/* Size of the eviction's work area for a table of qzws_max entries */
static Size
victims_size(void)
{
	return mul_size(entry_dealloc_count(qzws_max), sizeof(WaitStateEntry *));
}

/*
 * Slots of the published waits: one per PGPROC number of a process, as the
 * server's own per-process arrays count them (MaxBackends is set before
 * the request hook runs).
 */
static int
published_slots(void)
{
	return MaxBackends + NUM_AUXILIARY_PROCS;
}

/*
 * shmem_request_hook: room for the shared structure, the table, the
 * eviction's work area and the lock.
 */
static void
qzws_shmem_request(void)
{
	if (prev_shmem_request_hook)
		prev_shmem_request_hook();

	RequestAddinShmemSpace(add_size(add_size(add_size(sizeof(WaitStatesShared),
													  victims_size()),
											 mul_size(published_slots(),
													  sizeof(PublishedWait))),
									hash_estimate_size(qzws_max, element_size())));
	RequestNamedLWLockTranche("qz_wait_states", 1);
	qzws_history_shmem_request();
}

/*
 * shmem_startup_hook: create or attach the shared structure and table, and
 * in the process that created them, load the statistics file.
 */
static void
qzws_shmem_startup(void)
{
	bool		found;
	bool		found_victims;
	bool		found_published;
	HASHCTL		info;

	if (prev_shmem_startup_hook)
		prev_shmem_startup_hook();

	LWLockAcquire(AddinShmemInitLock, LW_EXCLUSIVE);

	qzws_shared = (WaitStatesShared *)
		ShmemInitStruct("qz_wait_states", sizeof(WaitStatesShared), &found);
	if (!found)
	{
		qzws_shared->lock = &(GetNamedLWLockTranche("qz_wait_states"))->lock;
		qzws_shared->dealloc = 0;
		pg_atomic_init_u64(&qzws_shared->dropped, 0);
		qzws_shared->stats_reset = GetCurrentTimestamp();
		pg_atomic_init_u64(&qzws_shared->tsc_checked_at,
						   (uint64) qzws_shared->stats_reset);
		pg_atomic_init_u32(&qzws_shared->tsc_abandoned, 0);
	}

	qzws_victims = (WaitStateEntry **)
		ShmemInitStruct("qz_wait_states eviction", victims_size(), &found_victims);

	qzws_published_slots = published_slots();
	qzws_published = (PublishedWait *)
		ShmemInitStruct("qz_wait_states waits in progress",
						mul_size(qzws_published_slots, sizeof(PublishedWait)),
						&found_published);
	if (!found_published)
		memset(qzws_published, 0, mul_size(qzws_published_slots, sizeof(PublishedWait)));

	info.keysize = table_key_bytes();
	info.entrysize = element_size();
	qzws_hash = ShmemInitHash("qz_wait_states hash",
							  qzws_max, qzws_max,
							  &info,
							  HASH_ELEM | HASH_BLOBS);

	qzws_history_shmem_startup(!found);

	LWLockRelease(AddinShmemInitLock);

	/* The postmaster (or a server running alone) saves at shutdown. */
	if (!IsUnderPostmaster)
		on_shmem_exit(qzws_shmem_shutdown, (Datum) 0);

	/* Only the process that created the table loads the file into it. */
	if (!found)
		qzws_load_stats_file();
}

/*
 * Find or create the shared entry for a table key (the first
 * table_key_bytes() of an element, or of a ScopedWaitStateKey as
 * table_key() gives it), evicting first if the table is
 * full.  The caller holds the lock exclusively (or is loading the file at
 * start) and keeps *count equal to the number of entries in the table.
 *
 * Once the table is full, the next call evicts even if its key is present;
 * an entry returned is valid only until the next call.
 */
WaitStateEntry *
entry_enter(const void *key, int32 *count)
{
	WaitStateEntry *entry;
	bool		found;

	while (*count >= qzws_max)
		entry_dealloc(count);

	entry = element_entry(hash_search(qzws_hash, key, HASH_ENTER, &found));
	if (!found)
	{
		entry->calls = 0;
		entry->total_time = 0;
		entry->min_time = 0;
		entry->max_time = 0;
		entry->first_seen = 0;
		entry->max_time_at = 0;
		entry->lock_word = 0;
		if (qzws_track_histogram)
			memset(entry_histogram(entry), 0, sizeof(WaitStateHistogram));
		(*count)++;
	}
	return entry;
}

/*
 * Order of eviction: less total wait time first.  A time that is not a
 * number, which only a damaged file can bring, counts as the least, so that
 * the order stays total.
 */
static inline bool
total_less(const WaitStateEntry *a, const WaitStateEntry *b)
{
	return a->total_time < b->total_time ||
		(std::isnan(a->total_time) && !std::isnan(b->total_time));
}

/*
 * Evict the entries of least total wait time: 5% of them, at least 10, so
 * that a pass makes room for many keys at once.
 *
 * This runs under the exclusive lock, on a process's way back to idle and
 * possibly outside any transaction, where error recovery releases no
 * LWLocks: it must not raise, so it allocates nothing.  Instead of sorting
 * the whole table it keeps the k least entries seen so far in a max-heap on
 * total_time, in the work area made with the table, and removes those: the
 * same victims as a sort would pick, in no particular order among equal
 * times.
 */
static void
entry_dealloc(int32 *count)
{
	WaitStateEntry **heap = qzws_victims;
	WaitStateEntry *entry;
	HASH_SEQ_STATUS hash_seq;
	int32		k = entry_dealloc_count(*count);
	int32		n = 0;

	/* the table never holds more than qzws_max, which sized the area */
	Assert(*count <= qzws_max);

	hash_seq_init(&hash_seq, qzws_hash);
	while ((entry = table_seq_next(&hash_seq)) != NULL)
	{
		int32		i;

		if (n < k)
		{
			/* sift up */
			i = n++;
			while (i > 0)
			{
				int32		parent = (i - 1) / 2;

				if (!total_less(heap[parent], entry))
					break;
				heap[i] = heap[parent];
				i = parent;
			}
			heap[i] = entry;
			continue;
		}

		if (!total_less(entry, heap[0]))
			continue;

		/* replace the largest of the k least, then sift down */
		i = 0;
		for (;;)
		{
			int32		child = 2 * i + 1;

			if (child >= k)
				break;
			if (child + 1 < k && total_less(heap[child], heap[child + 1]))
				child++;
			if (!total_less(entry, heap[child]))
				break;
			heap[i] = heap[child];
			i = child;
		}
		heap[i] = entry;
	}

	for (int32 i = 0; i < n; i++)
		hash_search(qzws_hash, entry_element(heap[i]), HASH_REMOVE, NULL);

	qzws_shared->dealloc++;
	*count -= n;
}

/*
 * Merge every entry of the process's table into the shared table, removing
 * it from the process's table at once.  The caller holds the lock
 * exclusively and releases it.
 *
 * Nothing here may raise an error: the server calls the flush from a client
 * backend's idle loop too, outside any transaction, where error recovery
 * releases no LWLocks, and a lock left held would stop every process at its
 * next flush.  The shared table's entries are all allocated when it is made
 * and the eviction allocates nothing, so only a fault injected by a test
 * raises here; should anything else, the lock is released on the way out.
 */
static void
merge_backend_hash(void)
{
	HASH_SEQ_STATUS hash_seq;
	WaitStateEntry *local;
	int32		count;
	volatile bool scanning = false;

	PG_TRY();
	{
		/* lets tests stop or fail a process while it holds the lock */
		INJECTION_POINT("qz-wait-states-flush", NULL);

		/* a wait for the lock just taken is counted; a piece that goes on is not */
		hold_resumable_piece();

		count = (int32) hash_get_num_entries(qzws_hash);

		/* every record goes; nothing below waits, so none comes back meanwhile */
		index_reset();

		hash_seq_init(&hash_seq, backend_hash);
		scanning = true;
		while ((local = table_seq_next(&hash_seq)) != NULL)
		{
			/* a record whose only wait was a piece that goes on */
			if (local->calls != 0)
			{
				WaitStateEntry *shared = entry_enter(entry_element(local), &count);

				entry_merge(shared, local);
				if (qzws_track_histogram)
					hist_merge(entry_histogram(shared), backend_entry_counts(local),
							   local->calls);
			}
			hash_search(backend_hash, entry_element(local), HASH_REMOVE, NULL);
		}
		scanning = false;

		withdraw_merged_waits();
	}
	PG_CATCH();
	{
		if (scanning)
			hash_seq_term(&hash_seq);
		/* errfinish reset the holdoff count that LWLockRelease undoes */
		HOLD_INTERRUPTS();
		LWLockRelease(qzws_shared->lock);
		PG_RE_THROW();
	}
	PG_END_TRY();
}

/*
 * How long the exit flush tries for the lock, and how long it sleeps between
 * tries.  An exiting process still holds its connection slot, so it must not
 * wait for a holder that may take seconds (a reader of a large table, a
 * process stopped in a debugger); a merge or a chunk of a reader's copy
 * takes well under the bound.
 */
#define EXIT_TRY_NS			(10 * NS_PER_MS)
#define EXIT_TRY_SLEEP_US	200

/*
 * Count the waits of the process's table as dropped, and empty it: the exit
 * flush could not get the lock in time.  Counted per wait, without the lock.
 */
static void
drop_backend_hash(void)
{
	HASH_SEQ_STATUS hash_seq;
	WaitStateEntry *local;
	uint64		calls = 0;

	index_reset();
	hash_seq_init(&hash_seq, backend_hash);
	while ((local = table_seq_next(&hash_seq)) != NULL)
	{
		calls += (uint64) local->calls;
		hash_search(backend_hash, entry_element(local), HASH_REMOVE, NULL);
	}
	pg_atomic_fetch_add_u64(&qzws_shared->dropped, calls);
	withdraw_merged_waits();
}

/*
 * Take the lock for the exit flush: conditional tries with short sleeps, for
 * EXIT_TRY_NS at most, or a single try where the server says not to wait
 * (the startup process, whose exit ends recovery or a promotion).
 */
static bool
exit_acquire(bool nowait)
{
	instr_time	start;
	instr_time	now;

	if (nowait)
		return LWLockConditionalAcquire(qzws_shared->lock, LW_EXCLUSIVE);

	INSTR_TIME_SET_CURRENT(start);
	for (;;)
	{
		if (LWLockConditionalAcquire(qzws_shared->lock, LW_EXCLUSIVE))
			return true;
		INSTR_TIME_SET_CURRENT(now);
		INSTR_TIME_SUBTRACT(now, start);
		if (INSTR_TIME_GET_NANOSEC(now) >= EXIT_TRY_NS)
			return false;
		pg_usleep(EXIT_TRY_SLEEP_US);
	}
}

/*
 * pgstat_wait_flush_hook: merge the process's table into the shared table
 * and empty it.  Returns true if statistics are still pending: the lock was
 * busy and we did not wait, or the previous hook said so.
 *
 * Who waits for the lock: a process queued on an LWLock cannot be cancelled
 * or terminated, and keeps what it holds meanwhile, so one slow holder of
 * the lock (a reader of a large table, a process stopped by a debugger)
 * must not make others queue behind it.
 *	- A client backend that is not exiting and is told it may wait (a flush
 *	  asked for with pg_stat_force_next_flush()) waits without bound: its
 *	  user asked for it.
 *	- A process that is exiting tries for a few milliseconds, then counts
 *	  its waits as dropped rather than keep its connection slot; told not to
 *	  wait (the startup process), it tries once.
 *	- Every other process only tries, whatever it is told: the server's own
 *	  processes (I/O workers, WAL writer and senders, the checkpointer) must
 *	  never stop on the module's lock.  Their waits stay pending until a
 *	  later try succeeds.
 */
static bool
qzws_wait_flush(bool nowait)
{
	bool		pending = false;

	if (prev_wait_flush_hook)
		pending = prev_wait_flush_hook(nowait);

	if (qzws_hash == NULL || backend_hash == NULL)
		return pending;

	qzws_settle_held_wait();

	if (unlikely(qzws_clock_is_tsc) && qzws_tsc_abandoned())
		use_system_clock();

	/*
	 * Nothing to merge: leave the lock alone, and don't tell the server that
	 * anything is pending, or it would come back for nothing.
	 */
	if (hash_get_num_entries(backend_hash) == 0)
		return pending;

	if (proc_exit_inprogress)
	{
		if (!exit_acquire(nowait))
		{
			drop_backend_hash();
			return pending;
		}
	}
	else if (!nowait && MyBackendType == B_BACKEND)
		LWLockAcquire(qzws_shared->lock, LW_EXCLUSIVE);
	else if (!LWLockConditionalAcquire(qzws_shared->lock, LW_EXCLUSIVE))
	{
		flush_request_rearm();
		return true;
	}

	merge_backend_hash();

	LWLockRelease(qzws_shared->lock);

	flush_request_rearm();

	return pending;
}
