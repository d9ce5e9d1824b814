-- GET of the path given on the command line (wrk's URL); nothing else to set.
wrk.method = "GET"
