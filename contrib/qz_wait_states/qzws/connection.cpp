/*
 * The connection: made as psql makes it, and checked for what a report
 * needs (the extension in this database, its optional columns, the role's
 * view of query ids, pg_stat_statements for query texts).  Every failure
 * becomes one line for the user, never libpq's full text.
 */
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <set>

#include "qzws.h"

/*
 * Stopping.  The handlers of SIGINT, SIGTERM and SIGHUP note the signal and
 * write a byte to a pipe that every wait polls together with the server's
 * socket, so that a stop is seen at once, also while the server does not
 * answer; the query then outstanding is cancelled.
 */
static int wake_pipe[2] = {-1, -1};
static volatile sig_atomic_t stop_signo = 0;
static int stop_status = -1;
static PGconn *stop_conn = nullptr;
static bool query_outstanding = false;
static double query_sent_at = 0;

/* --timeout, and what watches a query that the server has not yet answered */
static double query_timeout = DEFAULT_TIMEOUT;
static int	watch_fd = -1;
static void (*watch_fn) (double waited, bool ready) = nullptr;

void
set_query_timeout(double seconds)
{
	query_timeout = seconds;
}

double
query_timeout_seconds()
{
	return query_timeout;
}

void
watch_queries(int fd, void (*watch) (double waited, bool ready))
{
	watch_fd = fd;
	watch_fn = watch;
}

/*
 * The server ends a statement at statement_timeout; past that and a grace
 * for the error to arrive, nothing will: the server process is stopped or
 * the network gone.
 */
static const double answer_grace = 2;

void
wake()
{
	int			saved = errno;

	if (wake_pipe[1] >= 0 && write(wake_pipe[1], "", 1) < 0)
	{
		/* a full pipe already wakes the waiter */
	}
	errno = saved;
}

static void
on_stop_signal(int signo)
{
	if (stop_signo == 0)
		stop_signo = signo;
	wake();
}

int
wake_fd()
{
	return wake_pipe[0];
}

void
drain_wake()
{
	char		buf[64];

	while (wake_pipe[0] >= 0 && read(wake_pipe[0], buf, sizeof(buf)) > 0)
		;
}

int
stop_signal()
{
	return stop_signo;
}

void
set_stop_status(int status)
{
	stop_status = status;
}

void
watch_stop_signals()
{
	struct sigaction sa = {};

	if (wake_pipe[0] < 0)
	{
		if (pipe(wake_pipe) != 0)
			die(std::string("cannot make a pipe: ") + strerror(errno));
		for (int fd : wake_pipe)
		{
			fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
			fcntl(fd, F_SETFD, FD_CLOEXEC);
		}
	}
	/* no SA_RESTART: a signal ends a wait at once */
	sa.sa_handler = on_stop_signal;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);
	sigaction(SIGHUP, &sa, nullptr);
}

double
seconds_now()
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

/*
 * Ask the server to cancel the query in progress, giving up after half a
 * second: the server may be as unreachable as the query's answer.
 */
static void
cancel_query(PGconn *conn)
{
#ifdef LIBPQ_HAS_ASYNC_CANCEL
	PGcancelConn *cc = PQcancelCreate(conn);
	double		deadline = seconds_now() + 0.5;

	if (cc == nullptr)
		return;
	if (PQcancelStart(cc))
	{
		PostgresPollingStatusType st = PGRES_POLLING_WRITING;

		while (st != PGRES_POLLING_OK && st != PGRES_POLLING_FAILED)
		{
			int			left = (int) ((deadline - seconds_now()) * 1000);
			struct pollfd pfd = {PQcancelSocket(cc),
				(short) (st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};

			if (left <= 0 || pfd.fd < 0)
				break;
			if (poll(&pfd, 1, left) < 0 && errno != EINTR)
				break;
			st = PQcancelPoll(cc);
		}
	}
	PQcancelFinish(cc);
#else
	PGcancel   *c = PQgetCancel(conn);
	char		err[256];

	if (c)
	{
		PQcancel(c, err, sizeof(err));
		PQfreeCancel(c);
	}
#endif
}

void
stop_now()
{
	if (stop_conn)
	{
		if (query_outstanding)
			cancel_query(stop_conn);
		PQfinish(stop_conn);
		stop_conn = nullptr;
	}
	run_cleanup();
	exit(stop_status >= 0 ? stop_status : EXIT_SIGNAL_BASE + stop_signo);
}

/*
 * Wait until the socket is ready for what events asks, or a signal wakes
 * us; a stop signal ends the program.  A watcher is called four times a
 * second and whenever its descriptor is readable.
 */
static void
wait_socket(Server &server, short events)
{
	PGconn	   *conn = server.conn;
	struct pollfd pfd[3] = {{PQsocket(conn), events, 0}, {wake_pipe[0], POLLIN, 0},
	{watch_fn ? watch_fd : -1, POLLIN, 0}};
	int			ms = watch_fn ? 250 : -1;

	if (stop_signo)
		stop_now();
	if (query_timeout > 0)
	{
		int			left = (int) ((query_sent_at + query_timeout + answer_grace - seconds_now()) * 1000) + 1;

		ms = ms < 0 ? std::max(left, 0) : std::max(std::min(ms, left), 0);
	}
	/* negative descriptors are left out */
	if (poll(pfd, 3, ms) < 0 && errno != EINTR)
		die(std::string("cannot wait for the server: ") + strerror(errno));
	if (pfd[1].revents)
		drain_wake();
	if (stop_signo)
		stop_now();

	double		waited = seconds_now() - query_sent_at;

	if (query_timeout > 0 && waited > query_timeout + answer_grace && pfd[0].revents == 0)
	{
		cancel_query(conn);
		die(format("no answer from %s for %.0f s, beyond --timeout %s s: a server process may be stopped, "
				   "or the network down", server.label.c_str(), waited, format("%g", query_timeout).c_str()));
	}
	if (watch_fn)
		watch_fn(waited, (pfd[2].revents & (POLLIN | POLLHUP)) != 0);
}

std::string
first_line(const char *text)
{
	std::string s = text ? text : "";
	size_t		nl = s.find('\n');

	if (nl != std::string::npos)
		s.resize(nl);
	return s;
}

static std::string
quote_ident(PGconn *conn, const std::string &name)
{
	char	   *q = PQescapeIdentifier(conn, name.data(), name.size());
	std::string s = q ? q : name;

	PQfreemem(q);
	return s;
}

/* the statements sent on each connection, for own_query_ids() */
static std::set<std::pair<PGconn *, std::string>> sent;
static std::vector<std::pair<PGconn *, std::string>> unidentified;
static bool identifying = false;

PGresult *
submit(Server &server, const std::string &sql, const std::vector<std::string> &params)
{
	PGconn	   *conn = server.conn;
	std::vector<const char *> p;
	PGresult   *res = nullptr;

	if (!identifying && sent.insert({conn, sql}).second)
		unidentified.push_back({conn, sql});

	for (const std::string &s : params)
		p.push_back(s.c_str());
	if (!PQsendQueryParams(conn, sql.c_str(), (int) p.size(), nullptr, p.data(), nullptr, nullptr, 0))
	{
		if (PQstatus(conn) == CONNECTION_BAD)
			die("lost the connection to " + server.label);
		die("cannot send a query: " + first_line(PQerrorMessage(conn)));
	}
	query_outstanding = true;
	query_sent_at = seconds_now();
	for (;;)
	{
		int			f;

		/* what the server sends meanwhile is read, so that it can go on reading */
		while ((f = PQflush(conn)) == 1)
		{
			wait_socket(server, POLLIN | POLLOUT);
			if (!PQconsumeInput(conn))
				die("lost the connection to " + server.label);
		}
		if (f < 0 || !PQconsumeInput(conn))
			die("lost the connection to " + server.label);
		if (PQisBusy(conn))
		{
			wait_socket(server, POLLIN);
			if (!PQconsumeInput(conn))
				die("lost the connection to " + server.label);
			continue;
		}
		PGresult   *r = PQgetResult(conn);

		if (r == nullptr)
			break;
		/* the first result tells; a statement has one */
		if (res == nullptr)
			res = r;
		else
			PQclear(r);
	}
	query_outstanding = false;
	if (res == nullptr && PQstatus(conn) == CONNECTION_BAD)
		die("lost the connection to " + server.label);
	return res;
}

bool
timed_out(PGresult *res)
{
	const char *state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;

	/* qzws cancels only to stop: a cancel is the timeout's */
	return state && (strcmp(state, "57014") == 0 || strcmp(state, "55P03") == 0);
}

std::string
timeout_message(PGresult *res, bool reason_only)
{
	std::string reason = first_line(PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY));

	if (reason_only)
		return reason;
	return format("the server cancelled a query of qzws after --timeout %g s (%s): "
				  "a lock or a busy server held it; give a longer --timeout, or 0 for none",
				  query_timeout, reason.c_str());
}

PGresult *
run(Server &server, const std::string &sql, const std::vector<std::string> &params)
{
	PGresult   *res = submit(server, sql, params);

	if (PQresultStatus(res) == PGRES_TUPLES_OK || PQresultStatus(res) == PGRES_COMMAND_OK)
		return res;
	if (PQstatus(server.conn) == CONNECTION_BAD)
		die("lost the connection to " + server.label);
	if (timed_out(res))
		die(timeout_message(res, false));
	std::string msg = first_line(res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY)
								 : PQerrorMessage(server.conn));
	die("the server failed a query: " + msg);
}

std::string
value(PGresult *res, int row, int col)
{
	return PQgetisnull(res, row, col) ? "" : PQgetvalue(res, row, col);
}

double
number(PGresult *res, int row, int col)
{
	return PQgetisnull(res, row, col) ? 0 : strtod(PQgetvalue(res, row, col), nullptr);
}

/* the password the user gave, for connections to other databases */
static std::string given_password;
static bool password_given = false;

/* the terminal's settings while a password is read, for the signal handlers */
static int	tty_fd = -1;
static struct termios tty_saved;

static void
on_signal_in_prompt(int signo)
{
	tcsetattr(tty_fd, TCSAFLUSH, &tty_saved);
	if (write(tty_fd, "\n", 1) < 0)
	{
		/* nothing more to do on the way out */
	}
	signal(signo, SIG_DFL);
	raise(signo);
}

/* psql's way: from the terminal, not echoed; false without a terminal */
static bool
read_password(const std::string &prompt, std::string *password)
{
	struct termios quiet;
	struct sigaction sa = {},
				old[3];
	const int	signals[] = {SIGINT, SIGTERM, SIGHUP};
	char		c;

	tty_fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
	if (tty_fd < 0)
		return false;
	if (tcgetattr(tty_fd, &tty_saved) != 0)
	{
		close(tty_fd);
		return false;
	}
	sa.sa_handler = on_signal_in_prompt;
	sigemptyset(&sa.sa_mask);
	for (int i = 0; i < 3; i++)
		sigaction(signals[i], &sa, &old[i]);
	quiet = tty_saved;
	quiet.c_lflag &= ~ECHO;
	quiet.c_lflag |= ICANON;
	/* no echo before the prompt shows: what is typed at it stays hidden */
	tcsetattr(tty_fd, TCSAFLUSH, &quiet);
	if (write(tty_fd, prompt.data(), prompt.size()) < 0)
	{
		/* the prompt is a courtesy; the password is still read */
	}
	password->clear();
	while (read(tty_fd, &c, 1) == 1 && c != '\n')
		*password += c;
	tcsetattr(tty_fd, TCSAFLUSH, &tty_saved);
	if (write(tty_fd, "\n", 1) < 0)
	{
		/* the password was read; the newline is cosmetic */
	}
	for (int i = 0; i < 3; i++)
		sigaction(signals[i], &old[i], nullptr);
	close(tty_fd);
	tty_fd = -1;
	return true;
}

static PGconn *
try_connect(const std::vector<std::string> &keywords, const std::vector<std::string> &values,
			const std::string *password, const std::string *dbname = nullptr)
{
	std::vector<const char *> k, v;

	/* a dead peer is noticed within half a minute; a conninfo may say otherwise */
	for (const char *kw : {"keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count"})
		k.push_back(kw);
	for (const char *val : {"1", "10", "5", "3"})
		v.push_back(val);
	for (size_t i = 0; i < keywords.size(); i++)
	{
		k.push_back(keywords[i].c_str());
		v.push_back(values[i].c_str());
	}
	k.push_back("fallback_application_name");
	v.push_back("qzws");
	/* a later dbname names the database, however the first was given */
	if (dbname)
	{
		k.push_back("dbname");
		v.push_back(dbname->c_str());
	}
	if (password)
	{
		k.push_back("password");
		v.push_back(password->c_str());
	}
	/* the server's strings in one known encoding, whatever the database's */
	k.push_back("client_encoding");
	v.push_back("UTF8");
	k.push_back(nullptr);
	v.push_back(nullptr);

	/* the first "dbname" may be a whole conninfo string or URI */
	PGconn	   *conn = PQconnectdbParams(k.data(), v.data(), 1);

	if (conn == nullptr)
		die("out of memory");
	return conn;
}

Server
connect_server(const std::vector<std::string> &keywords, const std::vector<std::string> &values,
			   PasswordPrompt prompt, const std::string &user, bool inspect)
{
	Server		server;
	std::string password;
	bool		have_password = false;

	if (prompt == PasswordPrompt::always)
	{
		if (!read_password(user.empty() ? "Password: " : "Password for user " + user + ": ", &password))
			die("-W needs a terminal to read the password from");
		have_password = true;
	}
	server.conn = try_connect(keywords, values, have_password ? &password : nullptr);
	if (PQstatus(server.conn) == CONNECTION_BAD && PQconnectionNeedsPassword(server.conn) &&
		!have_password && prompt != PasswordPrompt::never &&
		read_password(std::string("Password for user ") + PQuser(server.conn) + ": ", &password))
	{
		PQfinish(server.conn);
		server.conn = try_connect(keywords, values, &password);
	}
	if (PQstatus(server.conn) == CONNECTION_OK && (have_password || !password.empty()))
	{
		given_password = password;
		password_given = true;
	}
	server.keywords = keywords;
	server.values = values;
	if (PQstatus(server.conn) != CONNECTION_OK)
	{
		if (PQconnectionNeedsPassword(server.conn))
			die(format("the server asks a password of user \"%s\": give it with -W, in ~/.pgpass or PGPASSWORD",
					   PQuser(server.conn)));
		die(first_line(PQerrorMessage(server.conn)));
	}
	/*
	 * A database of SQL_ASCII holds bytes in no encoding (event names among
	 * them), which no conversion to UTF-8 would take: they come as they are,
	 * for the writers to show what is not UTF-8 as \xNN.
	 */
	const char *encoding = PQparameterStatus(server.conn, "server_encoding");

	if (encoding && strcmp(encoding, "SQL_ASCII") == 0)
		PQsetClientEncoding(server.conn, "SQL_ASCII");
	stop_conn = server.conn;
	PQsetnonblocking(server.conn, 1);
	/* from here on a stop signal ends the program at once */
	watch_stop_signals();

	const char *host = PQhost(server.conn);
	std::string h = host && *host ? host : "localhost";

	server.label = h + ":" + PQport(server.conn) + "/" + PQdb(server.conn);
	server.role = PQuser(server.conn);
	if (!inspect)
		return server;

	/*
	 * Reads must not depend on the role's search_path, and the parts of one
	 * reading run in their order, by this process.
	 */
	PQclear(run(server, "SELECT pg_catalog.set_config('search_path', '', false),"
				" pg_catalog.set_config('max_parallel_workers_per_gather', '0', false),"
				" pg_catalog.set_config('statement_timeout', $1, false),"
				" pg_catalog.set_config('lock_timeout', $1, false)",
				{format("%.0f", query_timeout * 1000)}));

	PGresult   *res = run(server,
						  "SELECT e.extname, n.nspname FROM pg_catalog.pg_extension e"
						  " JOIN pg_catalog.pg_namespace n ON n.oid = e.extnamespace"
						  " WHERE e.extname IN ('qz_wait_states', 'pg_stat_statements')");

	for (int i = 0; i < PQntuples(res); i++)
	{
		std::string schema = quote_ident(server.conn, value(res, i, 1));

		if (value(res, i, 0) == "qz_wait_states")
			server.schema = schema;
		else
			server.pgss_schema = schema;
	}
	PQclear(res);
	if (server.schema.empty())
		die(format("the extension qz_wait_states is not created in database \"%s\": run CREATE EXTENSION qz_wait_states there",
				   PQdb(server.conn)));

	/* columns that newer versions of the extension add */
	res = run(server,
			  "SELECT (SELECT count(*) FROM pg_catalog.pg_attribute"
			  "         WHERE attrelid = pg_catalog.to_regclass($1) AND attname = 'timing_active'"
			  "           AND NOT attisdropped) > 0,"
			  "       pg_catalog.to_regclass($2) IS NOT NULL,"
			  "       pg_catalog.pg_has_role('pg_read_all_stats', 'USAGE'),"
			  "       pg_catalog.to_regclass($3) IS NOT NULL,"
			  "       pg_catalog.to_regclass($4) IS NOT NULL,"
			  "       EXISTS (SELECT FROM pg_catalog.pg_attribute"
			  "                WHERE attrelid = pg_catalog.to_regclass($5) AND attname = 'dbid'"
			  "                  AND NOT attisdropped),"
			  "       pg_catalog.current_setting('qz_wait_states.track_database_user', true),"
			  "       (SELECT extversion FROM pg_catalog.pg_extension WHERE extname = 'qz_wait_states')",
			  {server.schema + ".qz_wait_states_info",
			   server.schema + ".qz_wait_states_histogram",
			   server.schema + ".qz_wait_states_live",
			   server.schema + ".qz_wait_states_current",
			   server.schema + ".qz_wait_states"});
	server.has_timing_column = value(res, 0, 0) == "t";
	server.has_histogram = value(res, 0, 1) == "t";
	server.query_ids_visible = value(res, 0, 2) == "t";
	server.has_live = value(res, 0, 3) == "t";
	server.has_current = value(res, 0, 4) == "t";
	server.has_owner_columns = value(res, 0, 5) == "t";
	server.track_database_user = value(res, 0, 6);
	server.extension_version = value(res, 0, 7);
	PQclear(res);

	/* with records by role, a role sees the query ids of its own waits, as in pg_stat_statements */
	if (!server.query_ids_visible && owners_tracked(server))
		server.query_ids_visible = server.own_ids_only = true;

	/* pg_stat_statements only if this role can read it here */
	if (server.pgss_schema.empty())
		server.pgss_missing = format("pg_stat_statements is not created in database \"%s\"", PQdb(server.conn));
	else
	{
		res = submit(server, "SELECT query FROM " + server.pgss_schema + ".pg_stat_statements LIMIT 0");
		if (PQresultStatus(res) != PGRES_TUPLES_OK)
		{
			server.pgss_missing = format("role \"%s\" cannot read pg_stat_statements: ", server.role.c_str()) +
				first_line(PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY));
			server.pgss_schema.clear();
		}
		PQclear(res);
	}
	return server;
}

/*
 * Query texts.  pg_stat_statements converts every text it shows into the
 * reading database's encoding, and a single one that cannot be converted
 * (bytes of an SQL_ASCII database that are not valid here, a character
 * this encoding lacks) fails them all, whatever the query asks for.  The
 * texts come as bytes, so that the client's encoding cannot fail them
 * either: in a database of another encoding than SQL_ASCII, as UTF-8; in
 * one of SQL_ASCII, where pg_stat_statements passes every text on as it
 * came, each converted from its own database's encoding where that is
 * neither SQL_ASCII nor UTF-8.  Where this database cannot show them, a
 * database of SQL_ASCII (or else of UTF-8) that holds pg_stat_statements
 * is asked instead, over a connection of its own.
 */
static std::string
texts_statement(const std::string &schema)
{
	return "SELECT DISTINCT ON (s.queryid) s.queryid,"
		"       CASE WHEN pg_catalog.getdatabaseencoding() <> 'SQL_ASCII'"
		"            THEN pg_catalog.convert_to(s.query, 'UTF8')"
		"            WHEN e.name IS NULL OR e.name IN ('SQL_ASCII', 'UTF8')"
		"            THEN pg_catalog.convert_to(s.query, 'SQL_ASCII')"
		"            ELSE pg_catalog.convert(pg_catalog.convert_to(s.query, 'SQL_ASCII'), e.name, 'UTF8')"
		"       END"
		"  FROM " + schema + ".pg_stat_statements s"
		"  LEFT JOIN LATERAL (SELECT pg_catalog.pg_encoding_to_char(d.encoding) AS name"
		"                       FROM pg_catalog.pg_database d WHERE d.oid = s.dbid) e ON true"
		" WHERE s.queryid = ANY ($1::bigint[]) AND s.query IS NOT NULL"
		" ORDER BY s.queryid, s.toplevel DESC";
}

static bool
read_texts(Server &server, const std::string &schema, const std::string &ids,
		   std::map<int64_t, std::string> *texts, std::string *error, bool *encoding = nullptr)
{
	PGresult   *res = submit(server, texts_statement(schema), {ids});

	if (PQresultStatus(res) != PGRES_TUPLES_OK)
	{
		const char *state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;

		*error = first_line(res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY)
							: PQerrorMessage(server.conn));
		/* invalid byte sequence, or a character this encoding lacks */
		if (encoding)
			*encoding = state && (strcmp(state, "22021") == 0 || strcmp(state, "22P05") == 0);
		PQclear(res);
		return false;
	}
	for (int i = 0; i < PQntuples(res); i++)
	{
		size_t		n = 0;
		unsigned char *bytes = PQunescapeBytea((const unsigned char *) PQgetvalue(res, i, 1), &n);

		if (bytes == nullptr)
			die("out of memory");
		(*texts)[strtoll(PQgetvalue(res, i, 0), nullptr, 10)] = std::string((const char *) bytes, n);
		PQfreemem(bytes);
	}
	PQclear(res);
	return true;
}

/* the databases that may show every text, the best first */
static const char texts_databases[] =
	"SELECT datname FROM pg_catalog.pg_database"
	" WHERE datallowconn AND datname <> pg_catalog.current_database()"
	"   AND pg_catalog.has_database_privilege(oid, 'CONNECT')"
	"   AND (encoding = pg_catalog.pg_char_to_encoding('SQL_ASCII')"
	"        OR (encoding = pg_catalog.pg_char_to_encoding('UTF8')"
	"            AND pg_catalog.getdatabaseencoding() NOT IN ('SQL_ASCII', 'UTF8')))"
	" ORDER BY encoding <> pg_catalog.pg_char_to_encoding('SQL_ASCII'), datname"
	" LIMIT 5";

/* the other database's connection, once found; its name or why none */
static Server texts_server;
static bool texts_server_sought = false;
static std::string texts_server_missing;

static void
find_texts_server(Server &server)
{
	texts_server_sought = true;
	PGresult   *res = submit(server, texts_databases);
	std::vector<std::string> names;

	if (PQresultStatus(res) == PGRES_TUPLES_OK)
		for (int i = 0; i < PQntuples(res); i++)
			names.push_back(PQgetvalue(res, i, 0));
	PQclear(res);
	for (const std::string &name : names)
	{
		PGconn	   *conn = try_connect(server.keywords, server.values,
									   password_given ? &given_password : nullptr, &name);

		if (PQstatus(conn) != CONNECTION_OK)
		{
			PQfinish(conn);
			continue;
		}
		Server		other;

		other.conn = conn;
		other.label = server.label;
		PQsetnonblocking(conn, 1);
		res = submit(other,
					 "SELECT pg_catalog.quote_ident(n.nspname), pg_catalog.set_config('search_path', '', false)"
					 "  FROM pg_catalog.pg_extension e JOIN pg_catalog.pg_namespace n ON n.oid = e.extnamespace"
					 " WHERE e.extname = 'pg_stat_statements'");
		if (PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == 1)
		{
			other.pgss_schema = PQgetvalue(res, 0, 0);
			PQclear(res);
			texts_server = other;
			return;
		}
		PQclear(res);
		PQfinish(conn);
	}
	texts_server_missing = names.empty()
		? "no database of encoding SQL_ASCII that this role can connect to"
		: "no database of encoding SQL_ASCII that this role can connect to holds pg_stat_statements";
}

std::map<int64_t, std::string>
query_texts(Server &server, const std::string &pgss_schema, const std::vector<int64_t> &ids,
			std::string *missing)
{
	std::map<int64_t, std::string> texts;
	std::string list, error, other_error;
	bool		encoding = false;

	missing->clear();
	for (int64_t id : ids)
		list += (list.empty() ? "{" : ",") + std::to_string(id);
	if (ids.empty() || read_texts(server, pgss_schema, list + "}", &texts, &error, &encoding))
		return texts;
	texts.clear();
	if (!encoding)
	{
		/* another database would fail them alike */
		*missing = format("no query texts: pg_stat_statements cannot show them in database \"%s\" (%s)",
						  PQdb(server.conn), error.c_str());
		return texts;
	}
	if (!texts_server_sought)
		find_texts_server(server);
	if (texts_server.conn)
	{
		if (read_texts(texts_server, texts_server.pgss_schema, list + "}", &texts, &other_error))
			return texts;
		texts.clear();
		other_error = format("; nor in database \"%s\" (%s)", PQdb(texts_server.conn), other_error.c_str());
	}
	else
		other_error = "; " + texts_server_missing + ", which could show every text";
	*missing = format("no query texts: pg_stat_statements cannot show them in database \"%s\" (%s)",
					  PQdb(server.conn), error.c_str()) + other_error;
	return texts;
}

/*
 * The query ids of qzws's own statements, which the server computes from
 * their parse trees (the objects they read included, so they differ from
 * one database to another).  Each new statement is explained on its
 * connection, in one DO block per batch that also notes its own query id;
 * the SELECT that reads the result back gives its own.  Statements that
 * cannot be explained are left as they are.
 */
static void
identify(Server &server, const std::vector<std::string> &statements, std::set<int64_t> *ids)
{
	std::string body = "DECLARE\n plan json;\n ids text := (SELECT a.query_id::text"
		" FROM pg_catalog.pg_stat_get_activity(pg_catalog.pg_backend_pid()) a);\nBEGIN\n";

	for (const std::string &sql : statements)
	{
		char	   *lit = PQescapeLiteral(server.conn, sql.data(), sql.size());

		if (lit == nullptr)
			continue;
		body += " BEGIN\n  EXECUTE 'EXPLAIN (VERBOSE, GENERIC_PLAN, FORMAT JSON) ' || ";
		body += lit;
		body += " INTO plan;\n  ids := ids || ',' || (plan -> 0 ->> 'Query Identifier');\n"
			" EXCEPTION WHEN OTHERS THEN NULL;\n END;\n";
		PQfreemem(lit);
	}
	body += " PERFORM pg_catalog.set_config('qzws.own_statements', ids, false);\nEND";

	char	   *lit = PQescapeLiteral(server.conn, body.data(), body.size());

	if (lit == nullptr)
		return;
	std::string block = std::string("DO LANGUAGE plpgsql ") + lit;

	PQfreemem(lit);
	identifying = true;
	PQclear(submit(server, block));

	PGresult   *res = submit(server, "SELECT pg_catalog.current_setting('qzws.own_statements', true),"
							 " (SELECT a.query_id FROM pg_catalog.pg_stat_get_activity(pg_catalog.pg_backend_pid()) a)");

	identifying = false;
	if (PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) == 1)
	{
		std::string list = value(res, 0, 0) + "," + value(res, 0, 1);

		for (size_t at = 0; at < list.size();)
		{
			size_t		comma = list.find(',', at);

			if (comma == std::string::npos)
				comma = list.size();
			if (comma > at)
				ids->insert(strtoll(list.substr(at, comma - at).c_str(), nullptr, 10));
			at = comma + 1;
		}
	}
	PQclear(res);
}

const std::set<int64_t> &
own_query_ids(Server &server)
{
	static std::set<int64_t> ids;
	std::vector<std::pair<PGconn *, std::string>> batch;

	/*
	 * The texts are read after this, and another database looked for where
	 * they cannot be: the statements of earlier runs count too.
	 */
	std::vector<std::pair<PGconn *, std::string>> later = {{server.conn, texts_databases}};

	if (!server.pgss_schema.empty())
		later.push_back({server.conn, texts_statement(server.pgss_schema)});
	if (texts_server.conn)
		later.push_back({texts_server.conn, texts_statement(texts_server.pgss_schema)});
	for (const auto &s : later)
		if (sent.insert(s).second)
			unidentified.push_back(s);
	batch.swap(unidentified);
	for (Server *s : {&server, &texts_server})
	{
		std::vector<std::string> statements;

		for (const auto &[conn, sql] : batch)
			if (s->conn && conn == s->conn)
				statements.push_back(sql);
		if (!statements.empty())
			identify(*s, statements, &ids);
	}
	ids.erase(0);
	return ids;
}

bool
owners_tracked(const Server &server)
{
	return server.has_owner_columns && server.track_database_user == "on";
}

void
need_owners(const Server &server, const std::string &what)
{
	std::string why;

	if (owners_tracked(server))
		return;
	if (server.track_database_user == "on")
		why = format("the extension qz_wait_states %s in database \"%s\" has no columns dbid and userid: "
					 "run ALTER EXTENSION qz_wait_states UPDATE",
					 server.extension_version.c_str(), PQdb(server.conn));
	else
		why = "qz_wait_states.track_database_user is off on this server: set it to on and restart the server";
	run_cleanup();
	fprintf(stderr, "qzws: %s needs the waits by database and role: %s\n",
			what.c_str(), printable(why).c_str());
	exit(EXIT_USAGE);
}

OwnerFilter owner_filter;

bool
OwnerFilter::passes(const Owner &o) const
{
	if (!database_names.empty() && !(o.has_dbid && dbids.count(o.dbid)))
		return false;
	if (!role_names.empty() && !(o.has_userid && userids.count(o.userid)))
		return false;
	return true;
}

/* a name of the catalog, or an oid without a name (a dropped database's, shown as its number) */
static void
resolve_names(Server &server, const char *catalog, const char *column, const char *what,
			  const std::vector<std::string> &names, std::set<uint32_t> *oids)
{
	for (const std::string &name : names)
	{
		PGresult   *res = run(server, std::string("SELECT oid FROM pg_catalog.") + catalog +
							  " WHERE " + column + " OPERATOR(pg_catalog.=) $1::text", {name});
		bool		digits = !name.empty() && name.size() <= 10 &&
			name.find_first_not_of("0123456789") == std::string::npos;

		if (PQntuples(res) == 1)
			oids->insert((uint32_t) strtoul(PQgetvalue(res, 0, 0), nullptr, 10));
		else if (digits && strtoull(name.c_str(), nullptr, 10) <= UINT32_MAX)
			oids->insert((uint32_t) strtoull(name.c_str(), nullptr, 10));
		else
		{
			PQclear(res);
			run_cleanup();
			fprintf(stderr, "qzws: no %s \"%s\" on this server\n", what, printable(name).c_str());
			exit(EXIT_USAGE);
		}
		PQclear(res);
	}
}

void
resolve_owner_filter(Server &server)
{
	if (!owner_filter.database_names.empty())
		need_owners(server, "--only-database");
	if (!owner_filter.role_names.empty())
		need_owners(server, "--only-role");
	resolve_names(server, "pg_database", "datname", "database", owner_filter.database_names, &owner_filter.dbids);
	resolve_names(server, "pg_roles", "rolname", "role", owner_filter.role_names, &owner_filter.userids);
}

static std::map<uint32_t, std::string> database_names, role_names;

void
read_owner_names(Server &server)
{
	if (!owners_tracked(server))
		return;
	PGresult   *res = run(server,
						  "SELECT 'd', oid, datname FROM pg_catalog.pg_database"
						  " UNION ALL SELECT 'r', oid, rolname FROM pg_catalog.pg_roles");

	database_names.clear();
	role_names.clear();
	for (int i = 0; i < PQntuples(res); i++)
		(value(res, i, 0) == "d" ? database_names : role_names)
			[(uint32_t) strtoul(PQgetvalue(res, i, 1), nullptr, 10)] = value(res, i, 2);
	PQclear(res);
}

static std::string
name_of(const std::map<uint32_t, std::string> &names, bool rest, bool has, uint32_t oid)
{
	if (rest)
		return "(other keys)";
	if (!has)
		return "(none)";
	auto		it = names.find(oid);

	return it == names.end() ? std::to_string(oid) : it->second;
}

std::string
database_name(const Owner &o)
{
	return name_of(database_names, o.rest, o.has_dbid, o.dbid);
}

std::string
role_name(const Owner &o)
{
	return name_of(role_names, o.rest, o.has_userid, o.userid);
}

std::string
database_json(const Owner &o)
{
	return o.has_dbid && !o.rest ? json_string(database_name(o)) : "null";
}

std::string
role_json(const Owner &o)
{
	return o.has_userid && !o.rest ? json_string(role_name(o)) : "null";
}
