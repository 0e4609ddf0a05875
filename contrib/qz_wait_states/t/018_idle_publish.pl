
# An idle session publishes its last waits within about a second or two of
# its statement's end, also when the flush at that end was skipped because
# the session had flushed less than a second before (here: after the
# statement just before it).  That skip used to leave them for the
# ten-second idle-statistics timeout of the server's own statistics.

use strict;
use warnings FATAL => 'all';

use PostgreSQL::Test::Cluster;
use PostgreSQL::Test::Utils;
use Test::More;
use Time::HiRes qw(time usleep);

my $node = PostgreSQL::Test::Cluster->new('idle_publish');
$node->init;
$node->append_conf('postgresql.conf',
	"shared_preload_libraries = 'qz_wait_states'");
$node->start;
$node->safe_psql('postgres',
	'CREATE EXTENSION qz_wait_states; CREATE EXTENSION qzws_test;');

my $mon = $node->background_psql('postgres');
my $session = $node->background_psql('postgres');

# Outside and inside a transaction block; each round its own event.
for my $case (['outside a transaction', ''], ['in a transaction block', 'BEGIN;'])
{
	my ($name, $begin) = @$case;
	my $event = 'idle publish ' . ($begin ? 'block' : 'plain');
	my $code = $mon->query_safe("SELECT qzws_test_register_event('$event')");
	my $published = qq{SELECT coalesce(sum(calls), 0) FROM qz_wait_states_data()
	  WHERE backend_type = 'client backend' AND wait_event = '$event'};

	# two statements in a row: the first one's end flushes, the second's
	# comes too soon after it
	$session->query_safe("$begin SELECT 1; SELECT qzws_test_wait($code, 4, 1)");
	my $ended = time;
	usleep(20_000) while $mon->query_safe($published) ne '4' && time < $ended + 30;
	my $delay = time - $ended;
	note sprintf('%s: published %.2f s after the statement', $name, $delay);
	cmp_ok($delay, '<', 6, "$name: the last waits are published within seconds");
	$session->query_safe('COMMIT') if $begin;
}

$session->quit;
$mon->quit;
$node->stop;
done_testing();
