"""Child-process code shared by the tests that run a call under an
address-space limit: `LIMITED_CALL` defines used() (the bytes mapped now)
and outcome(get, margin) (the name of the exception get() raises with
`margin` bytes of room, or "no error")."""

LIMITED_CALL = """
import resource

def used():
    return next(int(l.split()[1]) for l in open('/proc/self/status') if l.startswith('VmSize:')) * 1024

def outcome(get, margin):
    # The address space from here on: what is mapped now plus `margin` bytes.
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (used() + margin, hard))
    try:
        get()
        return "no error"
    except Exception as e:  # noqa: BLE001 - the kind is what is checked
        return type(e).__name__
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
"""
