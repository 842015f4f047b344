"""A runaway recursion at the default heap size: the heap grows to its maximum and the VM
stops with its fatal message and the status the README documents (an abort). The program's
frames spill into contexts in the heap, which a collection cannot free.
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
for failure in failures:
    print('FAIL runaway recursion:', failure)
sys.exit(1 if failures else 0)
