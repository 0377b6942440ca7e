"""The fleet tests: a package, so that their conftest and helpers never
shadow the top-level tests' `conftest` module."""
