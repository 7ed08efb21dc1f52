// Keeps the generated-code library non-empty before any .proto file exists.
