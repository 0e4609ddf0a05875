# qzws as a command-line tool: --version (its own, and with a connection
# the server's), the manual page as installed, the help of each command
# (only what applies to it, in agreement with the manual), a password asked
# as psql asks it, and each exit status.
use strict;
use warnings FATAL => 'all';

use FindBin;
use lib $FindBin::RealBin;

use IPC::Run;
use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use QzwsTerminal;
use Test::More;

my $node = PostgreSQL::Test::Cluster->new('command');
$node->init;
$node->append_conf('postgresql.conf', q{
shared_preload_libraries = 'qz_wait_states'
});
$node->start;
$node->safe_psql('postgres', q{
CREATE EXTENSION qz_wait_states;
CREATE DATABASE old;
CREATE DATABASE none;
SET password_encryption = 'scram-sha-256';
CREATE ROLE pw LOGIN PASSWORD 'secret-pw';
});
$node->safe_psql('old', q{CREATE EXTENSION qz_wait_states VERSION '1.1'});
my $bindir = $node->config_data('--bindir');
my $qzws = "$bindir/qzws";
delete $ENV{PGAPPNAME};
my $conn = $node->connstr('postgres');
my $version = $node->safe_psql('postgres',
	q{SELECT default_version FROM pg_available_extensions WHERE name = 'qz_wait_states'});

sub run_qzws
{
	my ($out, $err) = ('', '');
	IPC::Run::run([ $qzws, @_ ], '<', \undef, '>', \$out, '2>', \$err);
	return ($? >> 8, $out, $err);
}

# --version
my ($rc, $out, $err) = run_qzws('--version');
ok($rc == 0 && $out eq "qzws (qz_wait_states) $version\n" && $err eq '',
	"--version: the program's, that of the extension it comes with") or diag "rc $rc: $out$err";
($rc, $out) = run_qzws('report', '--version');
is($out, "qzws (qz_wait_states) $version\n", 'report --version: the same');
my $server_version = $node->safe_psql('postgres', 'SHOW server_version');
for my $case ([ 'postgres', "$version in database \"postgres\"" ],
	[ 'old', "1.1 in database \"old\"" ],
	[ 'none', "not created in database \"none\"" ])
{
	my ($db, $said) = @$case;
	($rc, $out, $err) = run_qzws('--version', $node->connstr($db));
	like($out, qr/\Aqzws \(qz_wait_states\) \Q$version\E\nserver .*\/\Q$db\E: PostgreSQL \Q$server_version\E\nextension qz_wait_states \Q$said\E \(\Q$version\E installed on the server\)\n\z/,
		"--version with a connection to $db: the server's versions") or diag "rc $rc: $out$err";
}

# The manual page, as make install put it, read by man
my $page = $node->config_data('--mandir') . '/man1/qzws.1';
ok(-f $page, 'the manual page is installed');
my ($man, $man_err) = ('', '');
{
	local $ENV{MANWIDTH} = 100;
	local $ENV{LC_ALL} = 'C.UTF-8';
	IPC::Run::run([ 'man', '--warnings', '-E', 'UTF-8', '-P', 'cat', '-l', $page ],
		'<', \undef, '>', \$man, '2>', \$man_err);
}
ok($? == 0 && $man_err eq '' && $man =~ /^NAME\n\s+qzws - /m,
	'man -l renders the page without a warning') or diag "$man_err\n$man";
# man may hyphenate or use other dashes; compare plain words
(my $plain = $man) =~ s/\x{2010}|\x{2212}|‐|−/-/g;
$plain =~ s/-\n\s+//g;
like($plain, qr/^$_$/m, "the manual has $_") for ('SYNOPSIS', 'OPTIONS', 'EXIT STATUS');

# The help of each command: only its options, all of them in the manual
my %help;
for my $command ('report', 'top')
{
	($rc, $help{$command}, $err) = run_qzws($command, '--help');
	is($rc, 0, "$command --help: exit 0");
	my @long = $help{$command} =~ /(--[a-z][a-z-]+)/g;
	my @missing = grep { index($plain, $_) < 0 } @long;
	ok(@long >= 8 && !@missing, "$command --help: each option in the manual")
	  or diag "missing: @missing";
	like($help{$command}, qr/^Exit status:\n  0 .*\n  1 .*\n  2 /m, "$command --help: the exit statuses");
}
ok(!(grep { $help{top} =~ /\Q$_\E/ } qw(--once --json --svg --histogram-svg --title)),
	"top --help: none of report's own options");
ok($help{report} =~ /--once/ && $help{report} =~ /--json/ && $help{report} !~ /^Keys:/m,
	"report --help: report's options, not top's keys");
like($help{top}, qr/^Keys: g switches/m, "top --help: top's keys");
ok($help{report} =~ /^  128\+N /m && $help{top} !~ /128\+N/,
	'the status of a report stopped by a signal, in report --help only');
like($plain, qr/^\s+128\+N\s+report\s+stopped\s+by\s+signal\s+N/m, 'the manual: the same statuses');
($rc, $out) = run_qzws('--help');
ok($rc == 0 && $out =~ /qzws report / && $out =~ /qzws top / && $out =~ /--version/,
	'--help: the commands');

# A password, as psql asks it: -W before connecting, else when the server
# asks; -w never
unshift_hba("local all pw scram-sha-256\n");

sub unshift_hba
{
	my $hba = $node->data_dir . '/pg_hba.conf';
	my $old = slurp_file($hba);
	open my $fh, '>', $hba or die $!;
	print $fh shift, $old;
	close $fh;
	$node->reload;
}

for my $case ([ 'with -W', [ '-W' ], qr/Password for user pw: / ],
	[ 'asked by the server', [], qr/Password for user pw: / ])
{
	my ($name, $opts, $prompt) = @$case;
	my $t = QzwsTerminal->start($qzws, 'report', '--once', @$opts, '-U', 'pw', $conn);
	$t->wait_for($prompt);
	$t->type("secret-pw\n");
	my ($rc) = $t->wait_exit(0);
	ok($rc == 0 && $t->screen =~ /qz_wait_states on / && $t->screen !~ /secret-pw/,
		"password $name: read from the terminal without echo, connected")
	  or diag QzwsTerminal::explain_screen($t->screen);
}
{
	my $t = QzwsTerminal->start($qzws, 'report', '--once', '-W', '-U', 'pw', $conn);
	$t->wait_for(qr/Password for user pw: /);
	$t->type("wrong\n");
	my ($rc) = $t->wait_exit(0);
	ok($rc == 1 && $t->screen =~ /qzws: .*password authentication failed for user "pw"/,
		'a wrong password: the server says so, exit 1')
	  or diag QzwsTerminal::explain_screen($t->screen);
}

# Each exit status (128 + N of a stopped report: t/052_report_stop.pl)
my $stopped = PostgreSQL::Test::Cluster->new('stopped');
$stopped->init;
my $no_server = $stopped->connstr('postgres');
my @statuses = (
	[ 0, [ 'report', '--once', $conn ], qr/\A\z/ ],
	[ 0, [ '--help' ], qr/\A\z/ ],
	[ 1, [ 'report', '--once', '-w', '-U', 'pw', $conn ],
	  qr/^qzws: the server asks a password of user "pw": give it with -W, in ~\/\.pgpass or PGPASSWORD$/ ],
	[ 1, [ 'report', '--once', $no_server ], qr/^qzws: connection to server .* failed: / ],
	[ 1, [ '--version', $no_server ], qr/^qzws: connection to server .* failed: / ],
	[ 1, [ 'report', '--once', '--svg', $node->basedir . '/no/such/dir/chart.svg', $conn ],
	  qr/^qzws: cannot write .*chart\.svg: No such file or directory$/ ],
	[ 1, [ 'report', '--once', $node->connstr('none') ],
	  qr/^qzws: the extension qz_wait_states is not created in database "none"/ ],
	[ 2, [], qr/^Usage:|qzws shows/ ],
	[ 2, [ 'rep' ], qr/^qzws: unknown command "rep": report or top/ ],
	[ 2, [ 'report', '--frobnicate', $conn ], qr/^qzws: invalid option "--frobnicate": try "qzws report --help"$/ ],
	[ 2, [ 'top', '--json', $conn ], qr/^qzws: --json is an option of report, not of top/ ],
	[ 2, [ '--version', '--once', $conn ], qr/^qzws: --once is not an option of --version/ ],
	[ 2, [ 'report', '--limit', 'x', $conn ], qr/^qzws: invalid limit "x"$/ ],
	[ 2, [ 'report', 'a', 'b' ], qr/^qzws: too many arguments$/ ]);
for my $case (@statuses)
{
	my ($want, $args, $message) = @$case;
	($rc, $out, $err) = run_qzws(@$args);
	ok($rc == $want && $err =~ $message, "exit $want: qzws @$args[0 .. ($#$args < 1 ? $#$args : 1)]")
	  or diag "rc $rc, err: $err";
}

done_testing();
