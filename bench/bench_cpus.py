"""The CPU sets the benches pin their own processes to."""


def cpu_list(text):
    """CPUs written as taskset takes them: 0,1,2 or 4-7 or a mix of both."""
    cpus = set()
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus.update(range(int(first), int(last or first) + 1))
    return cpus
