// Source of the object libraries that build the shared precompiled headers.
