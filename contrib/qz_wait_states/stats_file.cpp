/*-------------------------------------------------------------------------
 *
 * stats_file.cpp
 *		The statistics file that carries the shared table across a clean
 *		shutdown.
 *
 * The file is written by the postmaster when shared memory is released
 * after a clean shutdown, and read back (then removed) by the postmaster
 * when it creates the shared table, so neither direction takes the table's
 * lock.  A server that stops abnormally, a crash or an immediate shutdown,
 * writes nothing, and its next start removes any file that a start with
 * saving off left in place: it starts empty, never with the numbers of an
 * older shutdown.
 *
 * Format, in the machine's byte order: a 4-byte header, the 4-byte server
 * version, a 4-byte signed count N, then N WaitStateEntry records as they
 * lie in shared memory.  While databases and roles are tracked the header
 * is another, and each record comes after its 8-byte WaitStateScope, as
 * the element lies in shared memory; without the setting the file is as it
 * was before the setting existed.  Either loads under either setting: a
 * file without scopes brings its records without a database and a role,
 * and one with scopes, loaded with the setting off, has the records of a
 * key in different databases and roles merged into one, its figures those
 * of all of them, rather than dropped, and says so in the log.
 *
 * Only records whose wait event code means the same in the next server run
 * are carried: see wait_event_is_per_run().
 *
 * The histograms travel in a file of their own, so that the statistics
 * file keeps its format: a 4-byte header, a 4-byte format version, the
 * 4-byte server version, the CRC-32C of the statistics file saved with it,
 * a 4-byte signed count N, then N records of the 16-byte key and the 33
 * counts of its histogram (in version 2, written while databases and roles
 * are tracked, the key comes after its scope).  It is written right after the statistics file
 * and read right after it, and a histogram is given to the record of its
 * key only if the file belongs to the statistics file just loaded (the CRC)
 * and the histogram agrees with the record.  Whatever goes wrong with it
 * costs only the histograms: such records count their waits as not
 * bucketed.
 *
 * contrib/qz_wait_states/stats_file.cpp
 *
 *-------------------------------------------------------------------------
 */
#include "qz_wait_states.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

extern "C"
{
#include "catalog/pg_control.h"
#include "port/pg_crc32c.h"
#include "storage/fd.h"
#include "storage/shmem.h"
}

#define QZWS_DUMP_FILE		"pg_stat/qz_wait_states.stat"
#define QZWS_DUMP_FILE_TMP	QZWS_DUMP_FILE ".tmp"

#define QZWS_HIST_FILE		"pg_stat/qz_wait_states.hist"
#define QZWS_HIST_FILE_TMP	QZWS_HIST_FILE ".tmp"

/* Magic number identifying the stats file format */
static const uint32 QZWS_FILE_HEADER = 0x20260324;

/* ... and the format whose records come with their scope */
static const uint32 QZWS_FILE_HEADER_SCOPED = 0x20270104;

/* PostgreSQL major version number, changes in which invalidate the file */
static const uint32 QZWS_PG_MAJOR_VERSION = PG_VERSION_NUM / 100;

/* Magic number and format version of the histogram file */
static const uint32 QZWS_HIST_FILE_HEADER = 0x20261223;
static const uint32 QZWS_HIST_FILE_VERSION = 1;
static const uint32 QZWS_HIST_FILE_VERSION_SCOPED = 2;

/* A record of the histogram file; in version 1 without the scope */
struct HistFileRecord
{
	WaitStateScope scope;
	WaitStateKey key;
	WaitStateHistogram hist;
};

static_assert(sizeof(HistFileRecord) == 24 + 8 * (QZWS_HIST_BUCKETS + 1),
			  "HistFileRecord has no padding");
static_assert(offsetof(HistFileRecord, key) == sizeof(WaitStateScope),
			  "a version 1 record is a version 2 record without its scope");

/* The class and the event of a wait event code, as the server splits it */
#define WAIT_EVENT_CLASS_MASK	0xFF000000
#define WAIT_EVENT_ID_MASK		0x0000FFFF

/*
 * The server's shared copy of pg_control, in the process that saves.  An
 * immediate shutdown ends the postmaster with exit code 0 too, but without
 * the shutdown checkpoint, so the state recorded there tells the two apart.
 */
static const ControlFileData *control_file = NULL;

/*
 * Does this wait event code name an event only within one server run?
 * Custom events of classes Extension and InjectionPoint are numbered anew at
 * every start, in the order in which extensions register them (some only at
 * first use), and the tranches of extensions' LWLocks are numbered in the
 * order in which libraries ask for them or create them.  A record of such a
 * code would be shown under another event's name after a restart, and new
 * waits would be added to it; the server cannot even name an Extension or
 * InjectionPoint code that nobody registered.  The plain Extension event, of
 * no registered name, keeps its meaning.
 */
bool
wait_event_is_per_run(uint32 wait_event_info)
{
	switch (wait_event_info & WAIT_EVENT_CLASS_MASK)
	{
		case PG_WAIT_EXTENSION:
			return wait_event_info != PG_WAIT_EXTENSION;
		case PG_WAIT_INJECTIONPOINT:
			return true;
		case PG_WAIT_LWLOCK:
			return (wait_event_info & WAIT_EVENT_ID_MASK) >=
				LWTRANCHE_FIRST_USER_DEFINED;
		default:
			return false;
	}
}

/*
 * Write the histograms of the records just saved, in the same order, into
 * the histogram file, with the CRC of the statistics file.  Without
 * histograms the file holds none, so that a start with histograms finds the
 * records' waits not bucketed rather than a missing file.  Should the
 * write fail, no histogram file is left: one of an earlier save would not
 * belong to this statistics file.
 */
static void
save_hist_file(pg_crc32c crc, int32 num_entries)
{
	FILE	   *file;
	HASH_SEQ_STATUS hash_seq;
	WaitStateEntry *entry;
	int32		num_hists = qzws_track_histogram ? num_entries : 0;
	const uint32 *version = qzws_track_database_user ?
		&QZWS_HIST_FILE_VERSION_SCOPED : &QZWS_HIST_FILE_VERSION;
	Size		skip = qzws_track_database_user ? 0 : sizeof(WaitStateScope);

	file = AllocateFile(QZWS_HIST_FILE_TMP, PG_BINARY_W);
	if (file == NULL)
		goto error;

	if (fwrite(&QZWS_HIST_FILE_HEADER, sizeof(uint32), 1, file) != 1 ||
		fwrite(version, sizeof(uint32), 1, file) != 1 ||
		fwrite(&QZWS_PG_MAJOR_VERSION, sizeof(uint32), 1, file) != 1 ||
		fwrite(&crc, sizeof(pg_crc32c), 1, file) != 1 ||
		fwrite(&num_hists, sizeof(int32), 1, file) != 1)
		goto error;

	if (num_hists > 0)
	{
		hash_seq_init(&hash_seq, qzws_hash);
		while ((entry = table_seq_next(&hash_seq)) != NULL)
		{
			HistFileRecord rec;

			if (wait_event_is_per_run(entry->key.wait_event_info))
				continue;
			rec.scope = entry_scope(entry);
			rec.key = entry->key;
			rec.hist = *entry_histogram(entry);
			if (fwrite((char *) &rec + skip, sizeof(rec) - skip, 1, file) != 1)
			{
				hash_seq_term(&hash_seq);
				goto error;
			}
		}
	}

	if (FreeFile(file))
	{
		file = NULL;
		goto error;
	}
	if (durable_rename(QZWS_HIST_FILE_TMP, QZWS_HIST_FILE, LOG) != 0)
		unlink(QZWS_HIST_FILE);
	return;

error:
	ereport(LOG,
			(errcode_for_file_access(),
			 errmsg("could not write file \"%s\": %m",
					QZWS_HIST_FILE_TMP)));
	if (file)
		FreeFile(file);
	unlink(QZWS_HIST_FILE_TMP);
	unlink(QZWS_HIST_FILE);
}

/*
 * Give the records just loaded from the statistics file, whose CRC is crc,
 * their histograms from the histogram file, then remove it.  A record
 * keeps its waits not bucketed unless the file belongs to that statistics
 * file and its histogram agrees with the record; a record that the load
 * left out has none to take.  A missing or damaged file is reported; the
 * histograms given before the damage stay, as they agree with their
 * records.
 *
 * The file's version is that of the statistics file's format: 2 for one
 * with scopes (scoped), 1 for one without.  With merged, the statistics
 * file's records were merged, several into one record (see
 * qzws_load_stats_file), and so are their histograms: each one's counts
 * move from the record's unbucketed waits into its buckets.
 */
static void
load_hist_file(pg_crc32c crc, bool scoped, bool merged)
{
	FILE	   *file;
	uint32		header;
	uint32		version;
	uint32		pgver;
	pg_crc32c	file_crc;
	int32		num;
	Size		skip;
	WaitStateEntry *entry = NULL;

	file = AllocateFile(QZWS_HIST_FILE, PG_BINARY_R);
	if (file == NULL)
		goto read_error;

	if (fread(&header, sizeof(uint32), 1, file) != 1 ||
		fread(&version, sizeof(uint32), 1, file) != 1 ||
		fread(&pgver, sizeof(uint32), 1, file) != 1 ||
		fread(&file_crc, sizeof(pg_crc32c), 1, file) != 1 ||
		fread(&num, sizeof(int32), 1, file) != 1)
		goto read_error;

	if (header != QZWS_HIST_FILE_HEADER ||
		version != (scoped ? QZWS_HIST_FILE_VERSION_SCOPED : QZWS_HIST_FILE_VERSION) ||
		pgver != QZWS_PG_MAJOR_VERSION ||
		!EQ_CRC32C(file_crc, crc))
		goto data_error;
	skip = scoped ? 0 : sizeof(WaitStateScope);

	for (int32 i = 0; i < num; i++)
	{
		HistFileRecord rec;
		ScopedWaitStateKey key;

		memset(&rec.scope, 0, sizeof(rec.scope));
		if (fread((char *) &rec + skip, sizeof(rec) - skip, 1, file) != 1)
			goto read_error;

		/* the record's scope, where the table keeps one */
		key.scope = qzws_track_database_user ? rec.scope : WaitStateScope{InvalidOid, InvalidOid};
		key.key = rec.key;
		entry = element_entry(hash_search(qzws_hash, table_key(&key), HASH_FIND, NULL));
		if (entry == NULL)
			continue;
		if (merged)
		{
			WaitStateHistogram *hist = entry_histogram(entry);
			uint64		sum = 0;

			for (int b = 0; b <= QZWS_HIST_BUCKETS; b++)
				if (__builtin_add_overflow(sum, rec.hist.counts[b], &sum))
					goto data_error;
			if (sum > hist->counts[QZWS_HIST_UNBUCKETED])
				goto data_error;
			hist->counts[QZWS_HIST_UNBUCKETED] -= sum;
			for (int b = 0; b <= QZWS_HIST_BUCKETS; b++)
				hist->counts[b] += rec.hist.counts[b];
			if (!hist_agrees(entry, hist))
				goto data_error;
			continue;
		}
		if (!hist_agrees(entry, &rec.hist))
			goto data_error;
		*entry_histogram(entry) = rec.hist;
	}

	FreeFile(file);
	unlink(QZWS_HIST_FILE);
	return;

read_error:
	ereport(LOG,
			(errcode_for_file_access(),
			 errmsg("could not read file \"%s\": %m",
					QZWS_HIST_FILE)));
	goto fail;
data_error:
	/* a merged histogram that went wrong is not that of its record */
	if (merged && entry != NULL)
		hist_set_unbucketed(entry_histogram(entry), entry->calls);
	ereport(LOG,
			(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
			 errmsg("ignoring invalid data in file \"%s\"",
					QZWS_HIST_FILE)));
fail:
	if (file)
		FreeFile(file);
	unlink(QZWS_HIST_FILE);
}

/*
 * on_shmem_exit callback of the postmaster: write the shared table to the
 * statistics file at a clean shutdown.
 */
void
qzws_shmem_shutdown(int code, Datum arg)
{
	FILE	   *file;
	HASH_SEQ_STATUS hash_seq;
	WaitStateEntry *entry;
	int32		num_entries;
	pg_crc32c	crc;
	const uint32 *header = qzws_track_database_user ?
		&QZWS_FILE_HEADER_SCOPED : &QZWS_FILE_HEADER;
	Size		record_size = scope_bytes() + sizeof(WaitStateEntry);

	qzws_history_at_exit();

	/* Don't try to dump during a crash. */
	if (code)
		return;

	/* Nor after an immediate shutdown: only a clean one ends in this state. */
	if (control_file == NULL ||
		(control_file->state != DB_SHUTDOWNED &&
		 control_file->state != DB_SHUTDOWNED_IN_RECOVERY))
		return;

	/* Safety check ... shouldn't get here unless shmem is set up. */
	if (qzws_hash == NULL)
		return;

	/* Don't dump if told not to. */
	if (!qzws_save)
		return;

	file = AllocateFile(QZWS_DUMP_FILE_TMP, PG_BINARY_W);
	if (file == NULL)
		goto error;

	/* the records to write, counted first: the count precedes them */
	num_entries = 0;
	hash_seq_init(&hash_seq, qzws_hash);
	while ((entry = table_seq_next(&hash_seq)) != NULL)
	{
		if (!wait_event_is_per_run(entry->key.wait_event_info))
			num_entries++;
	}

	if (fwrite(header, sizeof(uint32), 1, file) != 1 ||
		fwrite(&QZWS_PG_MAJOR_VERSION, sizeof(uint32), 1, file) != 1 ||
		fwrite(&num_entries, sizeof(int32), 1, file) != 1)
		goto error;

	/* the histogram file names the statistics file it goes with by its CRC */
	INIT_CRC32C(crc);
	COMP_CRC32C(crc, header, sizeof(uint32));
	COMP_CRC32C(crc, &QZWS_PG_MAJOR_VERSION, sizeof(uint32));
	COMP_CRC32C(crc, &num_entries, sizeof(int32));

	hash_seq_init(&hash_seq, qzws_hash);
	while ((entry = table_seq_next(&hash_seq)) != NULL)
	{
		if (wait_event_is_per_run(entry->key.wait_event_info))
			continue;
		COMP_CRC32C(crc, entry_element(entry), record_size);
		if (fwrite(entry_element(entry), record_size, 1, file) != 1)
		{
			/* note: we assume hash_seq_term won't change errno */
			hash_seq_term(&hash_seq);
			goto error;
		}
	}

	if (FreeFile(file))
	{
		file = NULL;
		goto error;
	}

	/*
	 * Rename file into place, so we atomically replace any old one.  A
	 * failure is reported by durable_rename itself.  The histograms follow
	 * a statistics file that is in place, never one that is not.
	 */
	FIN_CRC32C(crc);
	if (durable_rename(QZWS_DUMP_FILE_TMP, QZWS_DUMP_FILE, LOG) == 0)
		save_hist_file(crc, num_entries);

	return;

error:
	ereport(LOG,
			(errcode_for_file_access(),
			 errmsg("could not write file \"%s\": %m",
					QZWS_DUMP_FILE_TMP)));
	if (file)
		FreeFile(file);
	unlink(QZWS_DUMP_FILE_TMP);
}

/*
 * Load the statistics file into the shared table just created, then remove
 * it, whatever became of the load: a file is never read twice.  A damaged
 * file is reported and dropped; what was loaded before the damage stays.
 * Records of codes that named an event only in the run that saved them are
 * passed over without a word.
 */
void
qzws_load_stats_file(void)
{
	FILE	   *file;
	uint32		header;
	uint32		pgver;
	int32		num;
	int32		count = 0;
	pg_crc32c	crc;
	bool		scoped;
	bool		merged;
	bool		found PG_USED_FOR_ASSERTS_ONLY;

	/*
	 * This runs where the save will run, each time shared memory is made:
	 * note where pg_control lies now, before any child can hold the lock
	 * that a lookup at exit would take.  Whether to save is decided at exit.
	 */
	control_file = (const ControlFileData *)
		ShmemInitStruct("Control File", sizeof(ControlFileData), &found);
	Assert(found);

	/* the history's file has rules of its own: it is written as it goes */
	qzws_history_load();

	/*
	 * pg_control still tells how the last run ended.  After a crash or an
	 * immediate shutdown no save was made, so a file here is one that a
	 * start with saving off left in place, older than the run whose waits
	 * were just lost: drop it whatever the setting, as the server drops
	 * its own statistics then, so that no later start loads it.
	 */
	if (control_file->state != DB_SHUTDOWNED &&
		control_file->state != DB_SHUTDOWNED_IN_RECOVERY)
	{
		unlink(QZWS_DUMP_FILE);
		unlink(QZWS_HIST_FILE);
		return;
	}

	if (!qzws_save)
		return;

	file = AllocateFile(QZWS_DUMP_FILE, PG_BINARY_R);
	if (file == NULL)
	{
		if (errno != ENOENT)
			goto read_error;
		/* No existing persisted stats file, so we're done */
		unlink(QZWS_HIST_FILE);
		return;
	}

	if (fread(&header, sizeof(uint32), 1, file) != 1 ||
		fread(&pgver, sizeof(uint32), 1, file) != 1 ||
		fread(&num, sizeof(int32), 1, file) != 1)
		goto read_error;

	if ((header != QZWS_FILE_HEADER && header != QZWS_FILE_HEADER_SCOPED) ||
		pgver != QZWS_PG_MAJOR_VERSION)
		goto data_error;
	scoped = header == QZWS_FILE_HEADER_SCOPED;
	merged = scoped && !qzws_track_database_user;

	INIT_CRC32C(crc);
	COMP_CRC32C(crc, &header, sizeof(uint32));
	COMP_CRC32C(crc, &pgver, sizeof(uint32));
	COMP_CRC32C(crc, &num, sizeof(int32));

	for (int32 i = 0; i < num; i++)
	{
		WaitStateScope scope = {InvalidOid, InvalidOid};
		WaitStateEntry temp;
		WaitStateEntry *entry;
		ScopedWaitStateKey key;

		if (scoped)
		{
			if (fread(&scope, sizeof(scope), 1, file) != 1)
				goto read_error;
			COMP_CRC32C(crc, &scope, sizeof(scope));
		}
		if (fread(&temp, sizeof(WaitStateEntry), 1, file) != 1)
			goto read_error;
		COMP_CRC32C(crc, &temp, sizeof(WaitStateEntry));

		/* one unsigned test rejects negative codes too */
		if ((uint32) temp.key.backend_type >= BACKEND_NUM_TYPES)
			goto data_error;

		/* a time the server cannot show would make every read fail */
		if (!IS_VALID_TIMESTAMP(temp.first_seen) ||
			!IS_VALID_TIMESTAMP(temp.max_time_at))
			goto data_error;

		/* a file saved before such records were left out may hold some */
		if (wait_event_is_per_run(temp.key.wait_event_info))
			continue;

		/* without the setting, the records of a key in every scope are one */
		key.scope = merged ? WaitStateScope{InvalidOid, InvalidOid} : scope;
		key.key = temp.key;
		entry = entry_enter(table_key(&key), &count);
		if (merged)
			entry_load_merged(entry, &temp);
		else
			entry_load(entry, &temp);
		/* not bucketed until the histogram file has a histogram for it */
		if (qzws_track_histogram)
			hist_set_unbucketed(entry_histogram(entry), entry->calls);
	}

	FreeFile(file);
	unlink(QZWS_DUMP_FILE);

	if (merged)
		ereport(LOG,
				(errmsg("qz_wait_states merged the %d records of file \"%s\" into %d records without databases and roles",
						num, QZWS_DUMP_FILE, count),
				 errdetail("The file was saved with qz_wait_states.track_database_user on.")));
	else if (!scoped && qzws_track_database_user && num > 0)
		ereport(LOG,
				(errmsg("qz_wait_states loaded the %d records of file \"%s\" without databases and roles",
						num, QZWS_DUMP_FILE),
				 errdetail("The file was saved with qz_wait_states.track_database_user off.")));

	FIN_CRC32C(crc);
	if (qzws_track_histogram)
		load_hist_file(crc, scoped, merged);
	else
		unlink(QZWS_HIST_FILE);
	return;

read_error:
	ereport(LOG,
			(errcode_for_file_access(),
			 errmsg("could not read file \"%s\": %m",
					QZWS_DUMP_FILE)));
	goto fail;
data_error:
	ereport(LOG,
			(errcode(ERRCODE_INVALID_PARAMETER_VALUE),
			 errmsg("ignoring invalid data in file \"%s\"",
					QZWS_DUMP_FILE)));
fail:
	if (file)
		FreeFile(file);
	unlink(QZWS_DUMP_FILE);
	/* the histograms of a statistics file not loaded whole are of no use */
	unlink(QZWS_HIST_FILE);
}
