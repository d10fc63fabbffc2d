// harrowd entry point (stub, being filled in).
int main(int, char **) { return 0; }
