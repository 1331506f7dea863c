// Only here so that the shared precompiled test header has a target to be built in.
int main() { return 0; }
