"""A runaway recursion at the default heap size: the heap grows to its maximum and the VM
stops with its fatal message and the status the README documents (an abort). The program's
frames spill into contexts in the heap, which a collection cannot free. With a low-space
semaphore registered the image is signalled instead, while there is still room to run.
Usage: runaway.py TOLVAN SOURCE_DIR WORK_DIR"""
import os
import signal
import subprocess
import sys

tolvan, source_dir, work = sys.argv[1], sys.argv[2], sys.argv[3]
os.makedirs(work, exist_ok=True)
program = os.path.join(work, 'runaway.st')
image = os.path.join(work, 'runaway.image')
with open(program, 'w') as f:
    f.write("Object subclass: #Main\n\tinstanceVariableNames: ''\n\tclassVariableNames: ''\n"
            "\tpackage: 'Tests'!\n\n!Main class methodsFor: 'recursion'!\n"
            "down: n\n\t^(self down: n + 1) + 1\n!\nrun\n\t^self down: 0\n! !\n")
subprocess.run([sys.executable, os.path.join(source_dir, 'tools', 'tolvan-image'), 'build',
                '-o', image, program], check=True, timeout=120)
environment = {k: v for k, v in os.environ.items() if not k.startswith('TOLVAN_')}
p = subprocess.run([tolvan, '-headless', image], env=environment, stdin=subprocess.DEVNULL,
                   capture_output=True, timeout=120)
stderr = p.stderr.decode('latin-1')
failures = []
if p.returncode != -signal.SIGABRT:
    failures.append('exit status: expected %d (SIGABRT), actual %d' % (-signal.SIGABRT, p.returncode))
if stderr.strip() != 'out of memory':
    failures.append('standard error: expected "out of memory", actual %r' % stderr[-2000:])
if b'Smalltalk stack dump:' not in p.stdout:
    failures.append('no Smalltalk stack on standard output')

# The same recursion with a low-space semaphore and a threshold: the waiting process runs and
# quits with status 7 before any allocation fails.
low = os.path.join(work, 'lowspace.st')
low_image = os.path.join(work, 'lowspace.image')
with open(low, 'w') as f:
    f.write("Object subclass: #Main\n\tinstanceVariableNames: ''\n\tclassVariableNames: ''\n"
            "\tpackage: 'Tests'!\n\n!Main class methodsFor: 'recursion'!\n"
            "down: n\n\t^(self down: n + 1) + 1\n!\nrun\n\t| s |\n\ts := Semaphore new.\n"
            "\tSystem lowSpaceSemaphore: s.\n\tSystem signalAtBytesLeft: 20000000.\n"
            "\t[s wait. System writeLine: ['low space signalled']. System quit: 7] forkAt: 60.\n"
            "\t^self down: 0\n! !\n")
subprocess.run([sys.executable, os.path.join(source_dir, 'tools', 'tolvan-image'), 'build',
                '-o', low_image, low], check=True, timeout=120)
p = subprocess.run([tolvan, '-headless', low_image], env=environment, stdin=subprocess.DEVNULL,
                   capture_output=True, timeout=120)
if (p.returncode, p.stdout.strip()) != (7, b'low space signalled'):
    failures.append('with a low-space semaphore: expected status 7 and "low space signalled", actual %d, %r, %r'
                    % (p.returncode, p.stdout[-300:], p.stderr[-300:]))
for failure in failures:
    print('FAIL runaway recursion:', failure)
sys.exit(1 if failures else 0)
