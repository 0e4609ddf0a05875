/*
 * The connection: made as psql makes it, and checked for what a report
 * needs (the extension in this database, its optional columns, the role's
 * view of query ids, pg_stat_statements for query texts).  Every failure
 * becomes one line for the user, never libpq's full text.
 */
#include "qzws.h"

static std::string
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

PGresult *
run(Server &server, const std::string &sql, const std::vector<std::string> &params)
{
	std::vector<const char *> p;

	for (const std::string &s : params)
		p.push_back(s.c_str());
	PGresult   *res = PQexecParams(server.conn, sql.c_str(), (int) p.size(),
								   nullptr, p.data(), nullptr, nullptr, 0);

	if (PQresultStatus(res) == PGRES_TUPLES_OK || PQresultStatus(res) == PGRES_COMMAND_OK)
		return res;
	if (PQstatus(server.conn) == CONNECTION_BAD)
		die("lost the connection to " + server.label);
	std::string msg = first_line(res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY)
								 : PQerrorMessage(server.conn));
	die("the server failed a query: " + msg);
}

static std::string
value(PGresult *res, int row, int col)
{
	return PQgetisnull(res, row, col) ? "" : PQgetvalue(res, row, col);
}

Server
connect_server(const std::vector<std::string> &keywords, const std::vector<std::string> &values)
{
	std::vector<const char *> k, v;
	Server		server;

	for (size_t i = 0; i < keywords.size(); i++)
	{
		k.push_back(keywords[i].c_str());
		v.push_back(values[i].c_str());
	}
	k.push_back("fallback_application_name");
	v.push_back("qzws");
	k.push_back(nullptr);
	v.push_back(nullptr);

	/* the first "dbname" may be a whole conninfo string or URI */
	server.conn = PQconnectdbParams(k.data(), v.data(), 1);
	if (server.conn == nullptr)
		die("out of memory");
	if (PQstatus(server.conn) != CONNECTION_OK)
	{
		if (PQconnectionNeedsPassword(server.conn))
			die(format("the server asks a password of user \"%s\": put it in ~/.pgpass or PGPASSWORD",
					   PQuser(server.conn)));
		die(first_line(PQerrorMessage(server.conn)));
	}

	const char *host = PQhost(server.conn);
	std::string h = host && *host ? host : "localhost";

	server.label = h + ":" + PQport(server.conn) + "/" + PQdb(server.conn);
	server.role = PQuser(server.conn);

	/* reads must not depend on the role's search_path */
	PQclear(run(server, "SELECT pg_catalog.set_config('search_path', '', false)"));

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
			  "       pg_catalog.pg_has_role('pg_read_all_stats', 'USAGE')",
			  {server.schema + ".qz_wait_states_info",
			   server.schema + ".qz_wait_states_histogram"});
	server.has_timing_column = value(res, 0, 0) == "t";
	server.has_histogram = value(res, 0, 1) == "t";
	server.query_ids_visible = value(res, 0, 2) == "t";
	PQclear(res);

	/* pg_stat_statements only if this role can read it here */
	if (!server.pgss_schema.empty())
	{
		res = PQexec(server.conn,
					 ("SELECT query FROM " + server.pgss_schema + ".pg_stat_statements LIMIT 0").c_str());
		if (PQresultStatus(res) != PGRES_TUPLES_OK)
			server.pgss_schema.clear();
		PQclear(res);
		if (PQstatus(server.conn) == CONNECTION_BAD)
			die("lost the connection to " + server.label);
	}
	return server;
}
