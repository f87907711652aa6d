// A program that does nothing, linked with the shared libraries runsift
// loads at start. Its run time is what `runsift --help` cannot go below on
// this machine: loading, relocating and initialising those libraries.
int main() { return 0; }
