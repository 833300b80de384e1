"""The skill runner's folders under one temporary folder, for the benchmarks:
the folder constants of the native module and of its baselines (read when a
context is made or a skill runs) and the home folder, where the browser
keeps its session, so that nothing a benchmark runs touches the real home."""

from pathlib import Path

# A skill that returns at once: what a run costs apart from the skill.
TRIVIAL = "async def run(ctx, params):\n    return {'n': params['n']}\n"


def keep_out_of_home(root, *modules):
    """Point Path.home() and each module's STATE_DIR, SKILLS_DIR and
    OUTPUT_DIR into `root`; returns `root` as a Path."""
    root = Path(root)
    Path.home = classmethod(lambda cls: cls(root))
    for module in modules:
        module.STATE_DIR = root / "skill_state"
        module.SKILLS_DIR = root / "skills"
        module.OUTPUT_DIR = root / "skill_output"
    return root


def write_skill(root, name, source=TRIVIAL):
    """Write the script of skill `name` into the skills folder under `root`."""
    folder = Path(root) / "skills"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / (name + ".py")).write_text(source)
