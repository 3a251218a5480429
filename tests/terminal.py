"""A terminal for the inspector's live view and the mapping session: one tmux pane running an interactive
bash, and the checks that read it."""

import os
import subprocess
import time

from xserver import plain_env


def wait_until(condition, seconds=20.0, step=0.02):
    """Polls until condition() gives something true; returns it, or None at the deadline."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value or None
        time.sleep(step)


PROMPT = "insp$"


class Pane:
    """One tmux pane running an interactive bash, on a tmux server of its own."""

    def __init__(self, socket, workdir):
        self.socket = socket
        self.workdir = workdir

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, *args], env=plain_env(),
                              capture_output=True, text=True, check=True,
                              stdin=subprocess.DEVNULL, timeout=30).stdout

    def send(self, *keys):
        self.tmux("send-keys", "-t", "insp", *keys)

    def lines(self):
        # Lines the pane wrapped come back whole (-J): a long path (a wheel's SDL in a scratch venv)
        # must not change how many lines a listing has.
        return [line.rstrip() for line in
                self.tmux("capture-pane", "-p", "-J", "-t", "insp").split("\n")]

    def shown(self):
        """The pane's text without its trailing blank lines."""
        return _trimmed(self.lines())

    def flags(self):
        """(cursor visible, alternate screen on)."""
        visible, alternate = self.tmux("display-message", "-p", "-t", "insp",
                                       "#{cursor_flag} #{alternate_on}").split()
        return visible == "1", alternate == "1"

    def wait_for(self, condition, what):
        found = wait_until(lambda: condition(self.lines()))
        assert found, f"{what} never showed; the pane holds:\n" + "\n".join(self.lines())
        return found

    def wait_for_prompt(self):
        return self.wait_for(lambda lines: [l for l in lines if l][-1:] == [PROMPT],
                             "the shell prompt")

    def inspector_pid(self, argument=b"gorlix"):
        """The pid of the inspector, a descendant of the pane's shell (the process with that
        argument on its command line)."""
        shell = int(self.tmux("display-message", "-p", "-t", "insp", "#{pane_pid}"))
        parents = {}
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/stat") as stat:
                        parents[int(entry)] = int(stat.read().rsplit(")", 1)[1].split()[1])
                except (OSError, ValueError, IndexError):
                    pass
        family, found = {shell}, True
        while found:
            found = {pid for pid, ppid in parents.items() if ppid in family} - family
            family |= found
        for pid in family - {shell}:
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                    if argument in cmdline.read().split(b"\0"):
                        return pid
            except OSError:
                pass
        return None


def _trimmed(lines):
    while lines and not lines[-1]:
        lines.pop()
    return lines


def _ends_with_prompt_after(lines, count):
    return len(lines) > count and lines[-1] == PROMPT


def axis_line(lines, name):
    return next((line for line in lines if line.split()[1:2] == [name]), None)


def assert_clean_shell(pane, *shown):
    """The view is gone: the pane shows just the lines given and the prompt;
    the cursor is back and the tty is as it was before."""
    # The prompt after the lines, not the one before them: until the shell has echoed the command
    # sent, a cleared pane's prompt is still its last line.
    pane.wait_for(lambda lines: _ends_with_prompt_after(_trimmed(lines), len(shown)),
                  "the shell prompt after the command")
    lines = pane.shown()
    # The shell reports a signal its job died of.
    lines = [line for line in lines if line != "Terminated"] if "exit=143" in shown else lines
    assert lines == [*shown, PROMPT]
    assert pane.flags() == (True, False)
    assert (pane.workdir / "after").read_text() == (pane.workdir / "before").read_text()


def clear(pane):
    pane.send("clear", "Enter")
    pane.wait_for(lambda lines: [line for line in lines if line] == [PROMPT], "a cleared pane")


def script(pane, name, *commands):
    """A script in the pane's folder that notes the tty's settings before and after the
    commands (for assert_clean_shell); returns the command that runs it."""
    (pane.workdir / name).write_text("\n".join(["stty -g > before", *commands, 'echo "exit=$?"',
                                                "stty -g > after", ""]))
    return f"bash {name}"
