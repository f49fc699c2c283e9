// The run of the sorvenna executable.
