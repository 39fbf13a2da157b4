"""The smallest korvane program: import the package and say which version it is."""

import korvane

print(f"korvane {korvane.__version__} is installed and imports cleanly.")
