#!/bin/sh
# The client of the guide walkthrough: it runs in its release directory.
echo "client running in $(pwd)"
