"""One module per network: train(args) and check(args) for train.py."""
