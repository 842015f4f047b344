"""Richards: the classic operating-system task scheduler (an idle task, a worker, two packet
handlers and two devices passing packets), python3's twin of richards.st. Each run checks the
published counts of the standard run: 23246 packets queued, 9297 holds.
Usage: richards.py RUNS"""
import sys
import time

IDLE, WORKER, HANDLER_A, HANDLER_B, DEVICE_A, DEVICE_B = 1, 2, 3, 4, 5, 6
DEVICE_PACKET, WORK_PACKET = 0, 1
BUFFER_SIZE = 4
COUNT = 10000


class Packet:
    def __init__(self, link, ident, kind):
        self.link = link
        self.ident = ident
        self.kind = kind
        self.datum = 0
        self.data = [0] * BUFFER_SIZE

    def add_to(self, queue):
        """Appends the packet at the end of queue and answers the queue's head."""
        self.link = None
        if queue is None:
            return self
        p = queue
        while p.link is not None:
            p = p.link
        p.link = self
        return queue


def packets(count, ident, kind):
    """A queue of count packets."""
    queue = None
    for _ in range(count):
        queue = Packet(queue, ident, kind)
    return queue


class Task:
    """A task control block: its state is three flags, packet pending, waiting and held."""

    def __init__(self, scheduler, ident, priority, queue, pending, waiting):
        self.scheduler = scheduler
        self.link = scheduler.tasks
        self.ident = ident
        self.priority = priority
        self.queue = queue
        self.pending = pending
        self.waiting = waiting
        self.held = False
        scheduler.tasks = self
        scheduler.table[ident] = self

    def held_or_waiting(self):
        return self.held or (not self.pending and self.waiting)

    def waiting_with_packet(self):
        return self.pending and self.waiting and not self.held

    def check_priority_add(self, task, packet):
        """Queues packet on this task; answers the task to run next."""
        if self.queue is None:
            self.queue = packet
            self.pending = True
            if self.priority > task.priority:
                return self
        else:
            self.queue = packet.add_to(self.queue)
        return task

    def run_task(self):
        if self.waiting_with_packet():
            packet = self.queue
            self.queue = packet.link
            if self.queue is None:
                self.pending = self.waiting = self.held = False
            else:
                self.pending, self.waiting, self.held = True, False, False
        else:
            packet = None
        return self.run(packet)


class IdleTask(Task):
    def __init__(self, scheduler, ident, priority, queue):
        Task.__init__(self, scheduler, ident, priority, queue, False, False)
        self.control = 1
        self.count = COUNT

    def run(self, packet):
        s = self.scheduler
        self.count -= 1
        if self.count == 0:
            return s.hold_current()
        if self.control & 1 == 0:
            self.control //= 2
            return s.release(DEVICE_A)
        self.control = (self.control // 2) ^ 0xD008
        return s.release(DEVICE_B)


class WorkerTask(Task):
    def __init__(self, scheduler, ident, priority, queue):
        Task.__init__(self, scheduler, ident, priority, queue, True, True)
        self.destination = HANDLER_A
        self.count = 0

    def run(self, packet):
        s = self.scheduler
        if packet is None:
            return s.wait_current()
        self.destination = HANDLER_B if self.destination == HANDLER_A else HANDLER_A
        packet.ident = self.destination
        packet.datum = 0
        for i in range(BUFFER_SIZE):
            self.count += 1
            if self.count > 26:
                self.count = 1
            packet.data[i] = 64 + self.count
        return s.queue_packet(packet)


class HandlerTask(Task):
    def __init__(self, scheduler, ident, priority, queue):
        Task.__init__(self, scheduler, ident, priority, queue, True, True)
        self.work_in = None
        self.device_in = None

    def run(self, packet):
        s = self.scheduler
        if packet is not None:
            if packet.kind == WORK_PACKET:
                self.work_in = packet.add_to(self.work_in)
            else:
                self.device_in = packet.add_to(self.device_in)
        work = self.work_in
        if work is None:
            return s.wait_current()
        count = work.datum
        if count >= BUFFER_SIZE:
            self.work_in = work.link
            return s.queue_packet(work)
        device = self.device_in
        if device is None:
            return s.wait_current()
        self.device_in = device.link
        device.datum = work.data[count]
        work.datum = count + 1
        return s.queue_packet(device)


class DeviceTask(Task):
    def __init__(self, scheduler, ident, priority, queue):
        Task.__init__(self, scheduler, ident, priority, queue, False, True)
        self.pending_packet = None

    def run(self, packet):
        s = self.scheduler
        if packet is None:
            packet = self.pending_packet
            if packet is None:
                return s.wait_current()
            self.pending_packet = None
            return s.queue_packet(packet)
        self.pending_packet = packet
        return s.hold_current()


class Scheduler:
    def __init__(self):
        self.tasks = None
        self.table = [None] * (DEVICE_B + 1)
        self.current = None
        self.queue_count = 0
        self.hold_count = 0

    def hold_current(self):
        self.hold_count += 1
        self.current.held = True
        return self.current.link

    def wait_current(self):
        self.current.waiting = True
        return self.current

    def release(self, ident):
        task = self.table[ident]
        task.held = False
        if task.priority > self.current.priority:
            return task
        return self.current

    def queue_packet(self, packet):
        task = self.table[packet.ident]
        self.queue_count += 1
        packet.link = None
        packet.ident = self.current.ident
        return task.check_priority_add(self.current, packet)

    def schedule(self):
        self.current = self.tasks
        while self.current is not None:
            if self.current.held_or_waiting():
                self.current = self.current.link
            else:
                self.current = self.current.run_task()

    def run(self):
        IdleTask(self, IDLE, 1, None)
        WorkerTask(self, WORKER, 1000, packets(2, 0, WORK_PACKET))
        HandlerTask(self, HANDLER_A, 2000, packets(3, DEVICE_A, DEVICE_PACKET))
        HandlerTask(self, HANDLER_B, 3000, packets(3, DEVICE_B, DEVICE_PACKET))
        DeviceTask(self, DEVICE_A, 4000, None)
        DeviceTask(self, DEVICE_B, 5000, None)
        self.schedule()
        return self.queue_count, self.hold_count


def main():
    runs = int(sys.argv[1])
    start = time.perf_counter()
    ok = True
    for _ in range(runs):
        queued, held = Scheduler().run()
        ok = ok and queued == 23246 and held == 9297
    micros = int((time.perf_counter() - start) * 1e6)
    print('richards %d runs: %d packets queued, %d holds' % (runs, queued, held))
    print('micros %d' % micros)
    sys.exit(0 if ok else 1)


main()
