// Integration tests (being written).
