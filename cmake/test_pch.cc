// Source of the object library that builds the shared precompiled header of the tests.
