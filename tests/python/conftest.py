"""Puts this folder on the import path, for the helpers the test folders share
(address_space)."""
