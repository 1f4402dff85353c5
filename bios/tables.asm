; Placeholder: a directory of 52 zero entries.
table_directory:
        times 52 dd 0
