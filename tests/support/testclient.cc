// hrw_testclient: a libasound client the integration tests drive (stub).
int main() { return 0; }
