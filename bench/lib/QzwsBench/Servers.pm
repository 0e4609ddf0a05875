# The benchmarks' servers, through the PostgreSQL::Test::Cluster helpers
# that the reliability suite uses: a template cluster with the pgbench data,
# copies of it for each configuration, and a start under callgrind, which
# pg_ctl cannot do.  Also the clients run against them.
package QzwsBench::Servers;

use strict;
use warnings;

use Exporter 'import';
use File::Path qw(make_path remove_tree);
use FindBin;
use IPC::Run;
use POSIX qw(WNOHANG);
use Time::HiRes qw(sleep time);

use PostgreSQL::Test::Utils;
# Clients connect over TCP on 127.0.0.1, as they do in production; set
# before the cluster module reads it when the program starts.
BEGIN { $PostgreSQL::Test::Utils::use_unix_sockets = 0; }
use PostgreSQL::Test::Cluster;

use QzwsBench::Util;

our @EXPORT = qw(
  make_template new_server start_server start_callgrind stop_server pin_server pinned
  psql client_cmd run_client run_clients pgbench_tps prewarm prewarm_cmd settle_clients
  shared_count script_args $measure_conf
);

# The installations, set by make_template.
my %install;

# Each configuration: which server, and what it adds to the template's
# settings.
my $preload_module = "shared_preload_libraries = 'qz_wait_states'\n";
my %config = (
	stock => { server => 'stock', conf => '' },
	patched => { server => 'release', conf => '' },
	qid => { server => 'release', conf => "compute_query_id = on\n" },
	module => { server => 'release', conf => $preload_module },
	# the module timing with the CPU's time-stamp counter
	'module-tsc' =>
	  { server => 'release', conf => $preload_module . "qz_wait_states.timer = tsc\n" },
	pgss => { server => 'stock', conf => "shared_preload_libraries = 'pg_stat_statements'\n" },
	# for callgrind only: the query ids on the stock server, so that
	# pg_stat_statements' own cost is taken on the same build
	'stock-qid' => { server => 'stock', conf => "compute_query_id = on\n" },
	# the A/A of callgrind: qid again, for the noise floor of two servers
	# that should count alike
	'qid-aa' => { server => 'release', conf => "compute_query_id = on\n" },
	# and at the server's default number of connections, where the heap
	# that backends inherit from the postmaster is laid out differently
	'stock-100' => { server => 'stock', conf => "max_connections = 100\n" },
	'patched-100' => { server => 'release', conf => "max_connections = 100\n" },
	'qid-100' => { server => 'release', conf => "compute_query_id = on\nmax_connections = 100\n" },
	'module-100' => { server => 'release', conf => $preload_module . "max_connections = 100\n" },
	'module-tsc-100' => {
		server => 'release',
		conf => $preload_module . "qz_wait_states.timer = tsc\nmax_connections = 100\n"
	},
);

my $template;
my $template_scale;

# Settings of the servers that count a backend's work and its waits: commits
# write their own WAL, reads are the backend's own and the background
# writer stays idle, so that what a backend does depends as little as
# possible on timing, and the same at native speed as under callgrind.
our $measure_conf =
  "synchronous_commit = on\nio_method = sync\nbgwriter_lru_maxpages = 0\nwal_writer_delay = 10s\n";

# pgbench's arguments for a script of bench/scripts ("select" or "tpcb"):
# with a script of its own, pgbench takes the data's scale from -s only.
sub script_args
{
	my ($script) = @_;
	return ('-s', $template_scale, '-f', "$FindBin::Bin/scripts/$script.sql");
}

# The template cluster: pgbench tables at scale $scale in "postgres" and at
# scale 1 in "contention", and the benchmark helper extension.  Every server
# starts from a copy of it.
sub make_template
{
	my ($release, $stock, $scale) = @_;
	%install = (release => $release, stock => $stock);
	$template_scale = $scale;
	$ENV{PG_REGRESS} //= "$release/lib/postgresql/pgxs/src/test/regress/pg_regress";

	$template = PostgreSQL::Test::Cluster->new('template', install_path => $release);
	$template->init(extra => [ '--encoding=UTF8', '--locale=C' ]);
	$template->append_conf(
		'postgresql.conf', q(
max_connections = 250
shared_buffers = 256MB
huge_pages = off
fsync = off
synchronous_commit = off
full_page_writes = off
autovacuum = off
checkpoint_timeout = 30min
max_wal_size = 8GB
log_min_messages = warning
# the server's defaults, where the cluster module sets its tests' own
log_statement = none
wal_level = replica
max_wal_senders = 10
));
	$template->start;
	my @pgb = client_cmd($template, 'pgbench', '-i', '-q');
	run_client(600, @pgb, '-s', $scale, 'postgres');
	psql($template, 'CREATE DATABASE contention');
	run_client(600, @pgb, '-s', 1, 'contention');
	# bench/scripts: a table of 78 MB that no prewarm reads, larger
	# than a quarter of shared buffers, and one heap page of 64 hot rows
	# (frozen, so that a scan sets no hint bits, and scanned by the backend
	# itself, without parallel workers, so that its reads are its own)
	psql($template,
		"CREATE TABLE scan_t WITH (parallel_workers = 0) AS SELECT g AS id, repeat('x', 60) AS pad FROM generate_series(1, 800000) g"
	);
	psql($template, 'VACUUM (FREEZE, ANALYZE) scan_t');
	psql($template,
		'CREATE TABLE hot (id int PRIMARY KEY, v bigint); INSERT INTO hot SELECT g, 0 FROM generate_series(1, 64) g',
		'contention');
	psql($template, 'CREATE EXTENSION qzws_bench');
	psql($template, 'CHECKPOINT');
	$template->stop;
	$template->backup_fs_cold('template');
}

# A stopped server of configuration $name from the template, with extra
# settings.
sub new_server
{
	my ($id, $name, $extra_conf) = @_;
	my $c = $config{$name} or die "no configuration $name\n";
	my $node =
	  PostgreSQL::Test::Cluster->new($id, install_path => $install{ $c->{server} });
	$node->init_from_backup($template, 'template');
	$node->append_conf('postgresql.conf', $c->{conf} . ($extra_conf // ''));
	return $node;
}

# Start a server; with $cores (a CPU list such as "3" or "3,4"), its
# postmaster and every process it has forked are pinned there, and the
# backends it forks later inherit that.
sub start_server
{
	my ($node, $cores) = @_;
	$node->start;
	pin_server($node, $cores) if defined $cores;
}

sub pin_server
{
	my ($node, $cores) = @_;
	open(my $fh, '<', $node->data_dir . '/postmaster.pid')
	  or die "cannot read the pid file of " . $node->name . ": $!\n";
	chomp(my $postmaster = <$fh>);
	my @pids = ($postmaster);
	for my $stat (glob('/proc/[0-9]*/stat'))
	{
		open(my $sf, '<', $stat) or next;
		my $line = <$sf> // next;
		my ($pid, $ppid) = $line =~ /^(\d+) .*\)\s+\S+\s+(\d+)/ or next;
		push @pids, $pid if $ppid == $postmaster;
	}
	for my $pid (@pids)
	{
		# a child may have exited since the listing
		system('taskset', '-a', '-p', '-c', $cores, $pid) if kill(0, $pid);
	}
}

# A command pinned to $cores (no pinning when undefined).
sub pinned
{
	my ($cores, @cmd) = @_;
	return defined $cores ? ('taskset', '-c', $cores, @cmd) : @cmd;
}

my %valgrind_pid;

# Start a server with its postmaster under callgrind and every process it
# forks traced, each writing callgrind.out.<pid> into $out when it exits;
# all of them on $cores when given.
sub start_callgrind
{
	my ($node, $out, $cores) = @_;
	remove_tree($out);
	make_path($out);
	my $pid = fork() // die "fork: $!\n";
	if ($pid == 0)
	{
		open(STDOUT, '>>', $node->logfile) or POSIX::_exit(127);
		open(STDERR, '>&', \*STDOUT) or POSIX::_exit(127);
		{
			exec(pinned($cores, 'valgrind'), '--tool=callgrind', '--trace-children=yes',
				"--callgrind-out-file=$out/callgrind.out.%p", '--quiet',
				$node->installed_command('postgres'), '-D', $node->data_dir);
		}
		POSIX::_exit(127);
	}
	my $until = time + 300;
	while (1)
	{
		# ready, and ours: the pid file names the process just started
		if (open(my $fh, '<', $node->data_dir . '/postmaster.pid'))
		{
			my $file_pid = <$fh>;
			chomp $file_pid;
			last
			  if $file_pid == $pid
			  && system($node->installed_command('pg_isready'),
				'-q', '-h', $node->host, '-p', $node->port, '-t', '5') == 0;
		}
		die $node->name . " exited during start; see " . $node->logfile . "\n"
		  if waitpid($pid, WNOHANG) == $pid;
		die $node->name . " not ready after 300 s; see " . $node->logfile . "\n"
		  if time > $until;
		sleep(0.5);
	}
	$valgrind_pid{ $node->name } = $pid;
	$node->_update_pid(1);
}

sub stop_server
{
	my ($node) = @_;
	$node->stop('fast', timeout => 300);
	my $pid = delete $valgrind_pid{ $node->name };
	waitpid($pid, 0) if $pid;
}

# Run SQL (one statement or several) in one session and return its output.
sub psql
{
	my ($node, $sql, $db) = @_;
	return $node->safe_psql($db // 'postgres', $sql, timeout => 600);
}

# A client program of the node's installation, pointed at the node.
sub client_cmd
{
	my ($node, $program, @args) = @_;
	return ($node->installed_command($program), '-h', $node->host, '-p', $node->port, @args);
}

# Run a command with a time limit in seconds; returns its output (standard
# output and error), dies on failure.
sub run_client
{
	my ($limit, @cmd) = @_;
	my $out = '';
	IPC::Run::run(\@cmd, '>', \$out, '2>&1', IPC::Run::timeout($limit))
	  or die "failed ($?): @cmd\n$out\n";
	return $out;
}

# Run several commands at once, each with the time limit; dies if any fails.
sub run_clients
{
	my ($limit, @cmds) = @_;
	my @runs = map {
		my $r = { cmd => $_, out => '' };
		$r->{h} = IPC::Run::start($_, '>', \$r->{out}, '2>&1', IPC::Run::timeout($limit));
		$r;
	} @cmds;
	my @failed;
	for my $r (@runs)
	{
		push @failed, "failed ($?): @{ $r->{cmd} }\n$r->{out}\n" unless $r->{h}->finish;
	}
	die join('', @failed) if @failed;
	return map { $_->{out} } @runs;
}

sub pgbench_tps
{
	my ($node, $db, $secs, $clients, @args) = @_;
	my $out = run_client($secs + 120,
		client_cmd($node, 'pgbench', '-c', $clients, '-j', ($clients < 8 ? $clients : 8),
			'-T', $secs, @args, $db));
	$out =~ /tps = ([\d.]+) \(without initial connection time\)/
	  or die "no tps in pgbench output:\n$out\n";
	return $1;
}

# Every page of the pgbench tables into shared buffers: an index scan in
# the backend itself, since a large sequential scan keeps to a small ring.
# The command, so that several servers can be warmed at once.
sub prewarm_cmd
{
	my ($node) = @_;
	return (
		client_cmd(
			$node, 'psql', '-X', '-q', '-d', 'postgres', '-v', 'ON_ERROR_STOP=1',
			'-c', 'SET enable_seqscan = off',
			'-c', 'SET max_parallel_workers_per_gather = 0',
			'-c', 'SELECT sum(abalance) FROM pgbench_accounts WHERE aid > 0',
			'-c', 'SELECT sum(bbalance) FROM pgbench_branches WHERE bid > 0',
			'-c', 'SELECT sum(tbalance) FROM pgbench_tellers WHERE tid > 0'));
}

sub prewarm { my ($node) = @_; run_client(3600, prewarm_cmd($node)); }

# Client backends of the node that still run, its own sessions' included:
# children of the postmaster whose process title names a client address.
# A backend leaves pg_stat_activity before its exit flush; its process
# ends after it.
sub client_processes
{
	my ($node) = @_;
	open(my $fh, '<', $node->data_dir . '/postmaster.pid') or return 0;
	chomp(my $postmaster = <$fh>);
	my $n = 0;
	for my $stat (glob('/proc/[0-9]*/stat'))
	{
		open(my $sf, '<', $stat) or next;
		my $line = <$sf> // next;
		# the field after the state, after the command (which may hold brackets)
		my ($ppid) = $line =~ /.*\)\s+\S+\s+(\d+)/ or next;
		next unless $ppid == $postmaster;
		(my $cmdline = $stat) =~ s/stat$/cmdline/;
		open(my $cf, '<', $cmdline) or next;
		my $title = <$cf> // '';
		$n++ if $title =~ /^postgres: .*\d+\.\d+\.\d+\.\d+\(\d+\)/;
	}
	return $n;
}

# Wait until the clients' backends have gone, each after its exit flush.
sub settle_clients
{
	my ($node) = @_;
	for (1 .. 240)
	{
		last if client_processes($node) == 0;
		sleep(0.25);
	}
}

# Records in the shared table.
sub shared_count
{
	my ($node) = @_;
	return psql($node, 'SELECT count(*) FROM qz_wait_states_data()');
}

1;
