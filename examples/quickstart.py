"""Quick start: what tarsel computes, on real data."""
import kelvo_addons
import kelvo_mapper
import tarsel_core

print("modules:", tarsel_core.__name__, kelvo_mapper.__name__, kelvo_addons.__name__)
