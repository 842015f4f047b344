// Richards: the classic operating-system task scheduler (an idle task, a worker, two packet
// handlers and two devices passing packets), node's twin of richards.st. Each run checks the
// published counts of the standard run: 23246 packets queued, 9297 holds.
// Usage: node richards.js RUNS
const IDLE = 1, WORKER = 2, HANDLER_A = 3, HANDLER_B = 4, DEVICE_A = 5, DEVICE_B = 6;
const DEVICE_PACKET = 0, WORK_PACKET = 1;
const BUFFER_SIZE = 4;
const COUNT = 10000;

class Packet {
  constructor(link, ident, kind) {
    this.link = link;
    this.ident = ident;
    this.kind = kind;
    this.datum = 0;
    this.data = new Array(BUFFER_SIZE).fill(0);
  }

  // Appends the packet at the end of queue and answers the queue's head.
  addTo(queue) {
    this.link = null;
    if (queue === null) return this;
    let p = queue;
    while (p.link !== null) p = p.link;
    p.link = this;
    return queue;
  }
}

// A queue of count packets.
function packets(count, ident, kind) {
  let queue = null;
  for (let i = 0; i < count; i++) queue = new Packet(queue, ident, kind);
  return queue;
}

// A task control block: its state is three flags, packet pending, waiting and held.
class Task {
  constructor(scheduler, ident, priority, queue, pending, waiting) {
    this.scheduler = scheduler;
    this.link = scheduler.tasks;
    this.ident = ident;
    this.priority = priority;
    this.queue = queue;
    this.pending = pending;
    this.waiting = waiting;
    this.held = false;
    scheduler.tasks = this;
    scheduler.table[ident] = this;
  }

  isHeldOrWaiting() { return this.held || (!this.pending && this.waiting); }

  isWaitingWithPacket() { return this.pending && this.waiting && !this.held; }

  // Queues packet on this task; answers the task to run next.
  checkPriorityAdd(task, packet) {
    if (this.queue === null) {
      this.queue = packet;
      this.pending = true;
      if (this.priority > task.priority) return this;
    } else {
      this.queue = packet.addTo(this.queue);
    }
    return task;
  }

  runTask() {
    let packet = null;
    if (this.isWaitingWithPacket()) {
      packet = this.queue;
      this.queue = packet.link;
      this.pending = this.queue !== null;
      this.waiting = false;
      this.held = false;
    }
    return this.run(packet);
  }
}

class IdleTask extends Task {
  constructor(scheduler, ident, priority, queue) {
    super(scheduler, ident, priority, queue, false, false);
    this.control = 1;
    this.count = COUNT;
  }

  run(packet) {
    const s = this.scheduler;
    this.count--;
    if (this.count === 0) return s.holdCurrent();
    if ((this.control & 1) === 0) {
      this.control = this.control >> 1;
      return s.release(DEVICE_A);
    }
    this.control = (this.control >> 1) ^ 0xD008;
    return s.release(DEVICE_B);
  }
}

class WorkerTask extends Task {
  constructor(scheduler, ident, priority, queue) {
    super(scheduler, ident, priority, queue, true, true);
    this.destination = HANDLER_A;
    this.count = 0;
  }

  run(packet) {
    const s = this.scheduler;
    if (packet === null) return s.waitCurrent();
    this.destination = this.destination === HANDLER_A ? HANDLER_B : HANDLER_A;
    packet.ident = this.destination;
    packet.datum = 0;
    for (let i = 0; i < BUFFER_SIZE; i++) {
      this.count++;
      if (this.count > 26) this.count = 1;
      packet.data[i] = 64 + this.count;
    }
    return s.queuePacket(packet);
  }
}

class HandlerTask extends Task {
  constructor(scheduler, ident, priority, queue) {
    super(scheduler, ident, priority, queue, true, true);
    this.workIn = null;
    this.deviceIn = null;
  }

  run(packet) {
    const s = this.scheduler;
    if (packet !== null) {
      if (packet.kind === WORK_PACKET) this.workIn = packet.addTo(this.workIn);
      else this.deviceIn = packet.addTo(this.deviceIn);
    }
    const work = this.workIn;
    if (work === null) return s.waitCurrent();
    const count = work.datum;
    if (count >= BUFFER_SIZE) {
      this.workIn = work.link;
      return s.queuePacket(work);
    }
    const device = this.deviceIn;
    if (device === null) return s.waitCurrent();
    this.deviceIn = device.link;
    device.datum = work.data[count];
    work.datum = count + 1;
    return s.queuePacket(device);
  }
}

class DeviceTask extends Task {
  constructor(scheduler, ident, priority, queue) {
    super(scheduler, ident, priority, queue, false, true);
    this.pendingPacket = null;
  }

  run(packet) {
    const s = this.scheduler;
    if (packet === null) {
      packet = this.pendingPacket;
      if (packet === null) return s.waitCurrent();
      this.pendingPacket = null;
      return s.queuePacket(packet);
    }
    this.pendingPacket = packet;
    return s.holdCurrent();
  }
}

class Scheduler {
  constructor() {
    this.tasks = null;
    this.table = new Array(DEVICE_B + 1).fill(null);
    this.current = null;
    this.queueCount = 0;
    this.holdCount = 0;
  }

  holdCurrent() {
    this.holdCount++;
    this.current.held = true;
    return this.current.link;
  }

  waitCurrent() {
    this.current.waiting = true;
    return this.current;
  }

  release(ident) {
    const task = this.table[ident];
    task.held = false;
    return task.priority > this.current.priority ? task : this.current;
  }

  queuePacket(packet) {
    const task = this.table[packet.ident];
    this.queueCount++;
    packet.link = null;
    packet.ident = this.current.ident;
    return task.checkPriorityAdd(this.current, packet);
  }

  schedule() {
    this.current = this.tasks;
    while (this.current !== null) {
      if (this.current.isHeldOrWaiting()) this.current = this.current.link;
      else this.current = this.current.runTask();
    }
  }

  run() {
    new IdleTask(this, IDLE, 1, null);
    new WorkerTask(this, WORKER, 1000, packets(2, 0, WORK_PACKET));
    new HandlerTask(this, HANDLER_A, 2000, packets(3, DEVICE_A, DEVICE_PACKET));
    new HandlerTask(this, HANDLER_B, 3000, packets(3, DEVICE_B, DEVICE_PACKET));
    new DeviceTask(this, DEVICE_A, 4000, null);
    new DeviceTask(this, DEVICE_B, 5000, null);
    this.schedule();
  }
}

const runs = Number(process.argv[2]);
const start = process.hrtime.bigint();
let ok = true, s = null;
for (let r = 0; r < runs; r++) {
  s = new Scheduler();
  s.run();
  ok = ok && s.queueCount === 23246 && s.holdCount === 9297;
}
const micros = Number((process.hrtime.bigint() - start) / 1000n);
console.log(`richards ${runs} runs: ${s.queueCount} packets queued, ${s.holdCount} holds`);
console.log(`micros ${micros}`);
process.exitCode = ok ? 0 : 1;
