// Stand-in for the asynchronous I/O set-up until it is built.
void aioInit() {}
