class Refusal(Exception):
    """A reason not to go on, said in one line."""
