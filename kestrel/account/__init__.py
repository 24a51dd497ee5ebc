"""kestrel.account"""
