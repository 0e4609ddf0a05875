# A program under a pseudo-terminal, run by a small job-control shell as a
# login shell would run it: in a process group of its own that holds the
# terminal, stopped by Ctrl-Z and continued by "fg".  The shell prints the
# terminal's settings (stty -g) before the program, while it is stopped and
# after it, the program's pid, "stopped" and its exit status, so that tests
# can see the terminal as the user would find it.

package QzwsTerminal;

use strict;
use warnings FATAL => 'all';

use IPC::Run;
use PostgreSQL::Test::Utils;
use Time::HiRes qw(time);

my $shell = <<'EOS';
use strict;
use POSIX qw(:sys_wait_h setpgid tcsetpgrp);
$| = 1;
my @job = qw(INT QUIT TSTP TTOU TTIN);
$SIG{$_} = 'IGNORE' for @job;
system('stty', '-g');
my $pid = fork // die "fork: $!";
if ($pid == 0)
{
	setpgid(0, 0);
	tcsetpgrp(0, $$);
	$SIG{$_} = 'DEFAULT' for @job;
	open STDERR, '>&', \*STDOUT or die;
	exec @ARGV or die "exec: $!";
}
setpgid($pid, $pid);
tcsetpgrp(0, $pid);
print "pid=$pid\n";
for (;;)
{
	waitpid($pid, WUNTRACED) > 0 or die "waitpid: $!";
	my $status = ${^CHILD_ERROR_NATIVE};
	tcsetpgrp(0, getpgrp());
	if (WIFSTOPPED($status))
	{
		print "stopped\n";
		system('stty', '-g');
		while (my $line = <STDIN>)
		{
			last if $line =~ /^fg/;
		}
		tcsetpgrp(0, $pid);
		kill 'CONT', -$pid;
		next;
	}
	print "rc=", (WIFEXITED($status) ? WEXITSTATUS($status) : 128 + WTERMSIG($status)), "\n";
	system('stty', '-g');
	exit 0;
}
EOS

# Start @cmd; returns once the shell has said the program's pid.
sub start
{
	my ($class, @cmd) = @_;
	my $self = bless { in => '', screen => '' }, $class;
	$self->{h} = IPC::Run::start(
		[ 'perl', '-e', $shell, @cmd ],
		'<pty<', \$self->{in}, '>pty>', \$self->{screen},
		IPC::Run::timeout($PostgreSQL::Test::Utils::timeout_default));
	$self->wait_for(qr/^pid=(\d+)\r?$/m);
	($self->{pid}) = $self->{screen} =~ /^pid=(\d+)\r?$/m;
	return $self;
}

sub pid { $_[0]{pid} }
sub screen { $_[0]{screen} }

sub type
{
	my ($self, $keys) = @_;
	$self->{in} .= $keys;
	$self->{h}->pump_nb;
}

# Pump until the output matches; dies at the default timeout.
sub wait_for
{
	my ($self, $re) = @_;
	$self->wait_for_after(0, $re);
}

# The output since an offset matches
sub wait_for_after
{
	my ($self, $offset, $re) = @_;
	eval {
		$self->{h}->pump until substr($self->{screen}, $offset) =~ $re;
		1;
	} or die "$@ waiting for $re in what the terminal showed:\n" . explain_screen($self->{screen});
}

sub explain_screen
{
	my $s = shift;
	$s =~ s/([\x00-\x09\x0b-\x1f\x7f])/sprintf('\\x%02x', ord $1)/ge;
	return $s;
}

# Waits for the program's end; returns its exit status and the seconds
# since $since.
sub wait_exit
{
	my ($self, $since) = @_;
	$self->wait_for(qr/rc=\d+\r?\n/);
	my $took = time - $since;
	my ($rc) = $self->{screen} =~ /rc=(\d+)\r?\n/;
	$self->{h}->finish;
	return ($rc, $took);
}

# The terminal's settings as the shell printed them: before, [while
# stopped...,] after
sub settings
{
	my $self = shift;
	return $self->{screen} =~ /^([0-9a-f]+(?::[0-9a-f]+){10,})\r?$/mg;
}

# On the main screen: no alternate screen entered after the last one left
sub on_main_screen
{
	my ($self, $upto) = @_;
	my $s = defined $upto ? substr($self->{screen}, 0, $upto) : $self->{screen};
	my $enter = rindex($s, "\e[?1049h");
	my $leave = rindex($s, "\e[?1049l");
	return $enter < 0 || $leave > $enter;
}

sub kill_kill { $_[0]{h}->kill_kill }

1;
