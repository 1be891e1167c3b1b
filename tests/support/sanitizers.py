"""Whether a process runs under AddressSanitizer. Its allocator keeps freed memory back in a
quarantine (256 MiB by default) and adds shadow memory, so a bound on resident size says nothing
about the program there; the tests keep every other check."""


def address_sanitized(pid):
    with open(f"/proc/{pid}/maps") as f:
        return any("libasan" in line for line in f)
