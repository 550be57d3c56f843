# process hub
