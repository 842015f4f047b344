"""Writes a test file that holds the host's clock (UTC microseconds since 1901 and the local
offset) as it is now, and runs it on the VM: the image's UTC and local microsecond clocks and
its seconds clock must agree with the host within the time the run takes to start."""

import calendar
import os
import subprocess
import sys
import tempfile
import time

EPOCH_1901 = 2177452800  # seconds from 1901-01-01 to 1970-01-01
TOLERANCE_SECONDS = 30   # building the image and starting the VM

TEMPLATE = '''"eval: Main run
 status: 42"!

Object subclass: #Main
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'Tests'!

!Main class methodsFor: 'tests'!
run
	| utc local |
	utc := System utcMicrosecondClock.
	local := System localMicrosecondClock.
	(utc - {utc}) abs < {tolerance} ifFalse: [^1].
	utc > {utc} ifFalse: [^2].
	((local - utc) - {offset}) abs < 1000000 ifFalse: [^3].
	(System secondsClock - (local // 1000000)) abs <= 1 ifFalse: [^4].
	^42
! !
'''


def main():
    builder, vm = sys.argv[1], sys.argv[2]
    now = time.time()
    utc = int(now * 1000000) + EPOCH_1901 * 1000000
    local = time.localtime(now)
    offset = (calendar.timegm(local) - int(now)) * 1000000
    text = TEMPLATE.format(utc=utc, offset=offset, tolerance=TOLERANCE_SECONDS * 1000000)
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, 'hostclock.st')
        with open(path, 'w') as f:
            f.write(text)
        return subprocess.call([sys.executable, builder, 'test', path, '--vm', vm, '--name', 'sched.HostClock'])


if __name__ == '__main__':
    sys.exit(main())
