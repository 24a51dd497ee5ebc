"""Loopback peers and factories shared by the tests."""
